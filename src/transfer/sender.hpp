// One outgoing transfer over one new connection: key exchange, hello, then the files in
// blocks of 524288 bytes, one file at a time, or a link or a text as one message.
#pragma once

#include "connection/conn.hpp"
#include "transfer/send_item.hpp"

#include <asio/awaitable.hpp>

#include <functional>

namespace lobbit {

// Called with the file bytes handed over so far after every block; throwing stops the transfer.
using ProgressFn = std::function<void(std::int64_t sentSoFar)>;

// Completes or throws; the connection is closed on every way out.
asio::awaitable<void> runSend(std::shared_ptr<Conn> conn, std::string myId, std::string myName,
                              std::vector<SendItem> items, std::string link, std::string text, bool trace,
                              ProgressFn onProgress);

}  // namespace lobbit
