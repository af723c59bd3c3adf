// Errors of our own (time limits, bounds, files) and the one function that turns any failure
// into the Russian text a user sees.
#pragma once

#include <exception>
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

// Failures of the cryptographic library and of key agreement.
class CryptoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The user-facing description of any failure: ProtoErr, system_error (transport, files),
// JSON errors, crypto errors; anything else by its what().
std::string describe(const std::exception& e);
std::string describe(std::exception_ptr e);

}  // namespace lobbit

template <>
struct std::is_error_code_enum<lobbit::Errc> : std::true_type {};
