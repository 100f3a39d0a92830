// Every message the server writes to its log, in windows-1251. Each follows the date text of
// its entry; the start entry and the request entry have extra pieces, composed by their writers.
#pragma once

#include "text/Cp1251.h"

namespace logtext {

// The start entry: a line end and 37 hyphens before its date text.
inline constexpr auto StartPrefix = "\r\n-------------------------------------\r\n"_cp1251;
inline constexpr auto Starting = " - Попытка запуска сервера\r\n"_cp1251;
inline constexpr auto SocketStartupFailed =
    " - Windows Socket Error! Невозможна инициализация сокета!\r\n"_cp1251;
inline constexpr auto SocketCreateFailed =
    " - Invalid Socket! Ошибка при создании сокета!\r\n"_cp1251;
inline constexpr auto BindFailed = " - Bind error!\r\n"_cp1251;
inline constexpr auto ListenFailed = " - Listen error!\r\n"_cp1251;
inline constexpr auto ThreadFailed = " - Невозможно создать поток! Сервер остановлен!\r\n"_cp1251;
inline constexpr auto Started = " - Сервер запущен!\r\n"_cp1251;
inline constexpr auto Stopped = " - Сервер остановлен!\r\n"_cp1251;

// The request entry's fixed pieces (32 asterisks each).
inline constexpr auto RequestHead =
    " - Поступил запрос:\r\n********************************\r\n"_cp1251;
inline constexpr auto RequestMethod = "********************************\r\nМетод: GET\r\n"_cp1251;
inline constexpr auto RequestResource = "Запрошенный ресурс: "_cp1251;

// Outcomes of a request.
inline constexpr auto Sent200 = " - 200 OK: Запрошенный ресурс передан!\r\n"_cp1251;
inline constexpr auto Error404 = " - Ошибка 404: Запрошенная страница не найдена!\r\n"_cp1251;
inline constexpr auto Error505 = " - Ошибка 505: Не поддерживается версия HTTP\r\n"_cp1251;
inline constexpr auto Error400 = " - Ошибка 400: Неверный запрос\r\n"_cp1251;

} // namespace logtext
