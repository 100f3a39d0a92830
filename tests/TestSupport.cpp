// Helpers shared by the tests on every platform.
#include "TestSupport.h"

#include "text/Cp1251.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

TempDir::TempDir() {
    std::random_device entropy;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("qortest-" + std::to_string(entropy()));
        if (std::filesystem::create_directory(candidate)) {
            Root = candidate.string();
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(Root, ignored);
}

std::string TempDir::operator/(const std::string& name) const {
    return (std::filesystem::path(Root) / name).make_preferred().string();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool JoinWithin(std::thread& thread, const std::atomic<bool>& done,
                const std::function<void()>& nudge, std::chrono::milliseconds deadline) {
    const bool ended = WaitFor([&] { return done.load(); }, deadline);
    if (!ended && !WaitFor([&] {
            nudge();
            return done.load();
        })) {
        thread.detach(); // it cannot be ended: the failure is reported, not waited for
        return false;
    }
    thread.join();
    return ended;
}

namespace {
platform::SYSTEMTIME FixedTime;
void FixedSource(platform::SYSTEMTIME* time) {
    *time = FixedTime;
}
} // namespace

FixedClock::FixedClock(const platform::SYSTEMTIME& time) {
    FixedTime = time;
    platform::SetSystemTimeSource(FixedSource);
}

FixedClock::~FixedClock() {
    platform::SetSystemTimeSource(nullptr);
}

platform::SYSTEMTIME SampleTime() {
    return platform::SYSTEMTIME{2006, 5, 0, 7, 9, 5, 3, 250};
}

std::string W(const std::string& utf8) {
    return cp1251::FromUtf8(utf8);
}

namespace expected_log {

std::string OnDisk(const std::string& written) {
    std::string out;
    for (const char c : written) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string StartEntry() {
    return OnDisk("\r\n" + std::string(37, '-') + "\r\n" + SampleDate +
                  W(" - Попытка запуска сервера\r\n"));
}

std::string Entry(const std::string& utf8Message) {
    return OnDisk(SampleDate + W(utf8Message) + "\r\n");
}

std::string RequestEntry(const std::string& received, const std::string& shownPath) {
    const std::string stars(32, '*');
    return OnDisk("\r\n" + SampleDate + W(" - Поступил запрос:\r\n") + stars + "\r\n" + received +
                  stars + "\r\n" + W("Метод: GET\r\nЗапрошенный ресурс: ") + shownPath + "\r\n");
}

} // namespace expected_log

} // namespace testing_support
