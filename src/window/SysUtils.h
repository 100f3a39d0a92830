// Stand-in for the toolkit-neutral parts of the Windows class library the program uses: its
// exception types, the string-to-integer conversion, and the rule that names the application
// after its program file. No window is needed for any of them.
#pragma once

#include <stdexcept>
#include <string>

// The toolkit's exception; its message is windows-1251.
class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

class EConvertError : public Exception {
  public:
    using Exception::Exception;
};

// A signed 32-bit integer from an edit field's text (name text): leading spaces, then an
// optional sign and decimal digits, or "$", "x", "X", "0x", "0X" and hexadecimal digits;
// nothing after. Anything else raises EConvertError "'%s' is not a valid integer value".
int StrToInt(const std::string& text);

// The title the program's file name gives: no folder, nothing from the first dot on, every
// letter after the first in lower case.
std::string TitleFromProgramPath(const char* path);

// The text the exception display shows for a message: a full stop is added when the message
// is not empty and its last character sorts after ".".
std::string ExceptionDisplayText(const std::string& message);
