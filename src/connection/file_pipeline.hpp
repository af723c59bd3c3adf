// File reads and writes shared by the small-file path of Conn and the large-file pipeline
// (file_pipeline.cpp, Conn::sendFileRecords and Conn::recvFileRecords).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lobbit::fileio {

// One read(2), or pread(2) at `at` when it is not negative, retried on EINTR; throws
// std::system_error.
std::size_t readSome(int fd, std::uint8_t* into, std::size_t want, std::int64_t at = -1);
// Reads until `want` bytes or the end of the file, from the file position or, given `at`, from
// that offset (without moving the position).
std::size_t readFull(int fd, std::uint8_t* into, std::size_t want, std::int64_t at = -1);
void writeAll(int fd, const std::uint8_t* data, std::size_t n);

}  // namespace lobbit::fileio
