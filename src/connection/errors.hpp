// Errors of our own (time limits, bounds, files) and the one function that turns any failure
// into the Russian text a user sees.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lobbit {

enum class Errc {
    connectTimeout = 1,  // the peer did not accept within the connect time limit
    idleTimeout,         // a read or send made no progress within the idle time limit
    fileChanged,         // a file's length differs from the listed size
    noAddress,           // a device could not be resolved to any address
};

const std::error_category& lobbitCategory();
std::error_code make_error_code(Errc e);

// Failures of the cryptographic library and of key agreement: our own text, and the library's
// error code when it gave one (its own wording is English and means nothing to a user).
class CryptoError : public std::runtime_error {
  public:
    explicit CryptoError(const std::string& text, unsigned long libraryCode = 0)
        : std::runtime_error(text), libraryCode_(libraryCode) {}
    unsigned long libraryCode() const { return libraryCode_; }

  private:
    unsigned long libraryCode_;
};

// A system error and what it concerns (a file, a folder, the socket call that failed); the
// user's text names it after the reason.
class ContextError : public std::system_error {
  public:
    ContextError(std::error_code code, std::string context)
        : std::system_error(code, context), context_(std::move(context)) {}
    ContextError(int errnoValue, std::string context)
        : ContextError(std::error_code(errnoValue, std::generic_category()), std::move(context)) {}
    const std::string& context() const { return context_; }

  private:
    std::string context_;
};

// The user-facing description of any failure: ProtoErr, system_error (transport, files),
// JSON errors, crypto errors; anything else by its what().
std::string describe(const std::exception& e);
std::string describe(std::exception_ptr e);

// For a task that should never throw: what escaped it, if anything, goes to stderr under the
// task's name.
void reportEscaped(const char* task, std::exception_ptr e);

}  // namespace lobbit

template <>
struct std::is_error_code_enum<lobbit::Errc> : std::true_type {};
