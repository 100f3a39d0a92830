// Composes the date text from one reading of the UTC clock; numbers without leading zeros.
#include "log/GmtTimestamp.h"

#include "platform/SystemTime.h"

#include <cstring>

namespace {

// Day and month names: 20 entries each, of which only the first 7 and 12 are ever chosen.
const char DayNames[20][7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char MonthNames[20][12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void AppendText(DateText& date, const char* text) {
    const int length = static_cast<int>(std::strlen(text));
    std::memcpy(date.Text + date.Length, text, static_cast<std::size_t>(length));
    date.Length += length;
}

void AppendNumber(DateText& date, unsigned value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        date.Text[date.Length++] = digits[--count];
}

} // namespace

DateText GmtTimestamp(platform::SOCKET socket) {
    platform::SYSTEMTIME now{};
    platform::GetSystemTime(&now);

    DateText date;
    date.Length = 0;
    AppendText(date, DayNames[now.wDayOfWeek % 7]);
    AppendText(date, ", ");
    AppendNumber(date, now.wDay);
    AppendText(date, " ");
    AppendText(date, MonthNames[(now.wMonth + 11) % 12]);
    AppendText(date, " ");
    AppendNumber(date, now.wYear);
    AppendText(date, " ");
    AppendNumber(date, now.wHour);
    AppendText(date, ":");
    AppendNumber(date, now.wMinute);
    AppendText(date, ":");
    AppendNumber(date, now.wSecond);
    AppendText(date, " GMT");
    date.Text[date.Length] = '\0';

    if (socket != platform::InvalidSocket)
        platform::send(socket, date.Text, date.Length, 0);
    return date;
}
