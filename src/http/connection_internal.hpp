// Reading requests off one connection and answering them, over any
// transport: the server runs it on a socket, the fuzz target on bytes in
// memory. Everything a client can send ends in an answer or a closed
// connection, never in an exception leaving ServeRequests.
//
//   struct Transport {
//     std::size_t read_some(const Buffers&, boost::system::error_code&);
//     std::size_t write_some(const Buffers&, boost::system::error_code&);
//     // Sends what the client has room for, waiting at most `patience`:
//     // 0 without an error when it took nothing for that long.
//     std::size_t write_some_or_stall(const Buffers&, std::chrono::milliseconds patience,
//                                     boost::system::error_code&);
//     bool Wait(bool pending);     // before each request: false ends the connection
//     void Reading(ReadPhase);     // which clock runs while reading
//     bool Closing() const;        // the server is shutting down
//     bool TimedOut() const;       // a clock ran out and the socket was shut
//     bool Evicted() const;        // closed to make room for another connection
//     std::stop_token Answering(bool pending);  // the handler starts: the
//                                  // client is watched; `pending`: bytes of a
//                                  // next request are already buffered
//     void Answered();             // the handler is done: no more watching
//   };
//
// The overloads without an error code that Asio's stream concepts also ask
// for come from ThrowOnError<Transport>.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "http/http.hpp"
#include "http/http_internal.hpp"
#include "platform/platform.hpp"

namespace vesk::http::internal {

namespace bhttp = boost::beast::http;

// The read_some and write_some without an error code that Asio's stream
// concepts ask for beside a transport's own, which take one: each calls
// the transport's and throws what it reports. A transport derives from it
// and names both with `using`, since its own overloads hide these.
template <class Transport>
struct ThrowOnError {
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = static_cast<Transport&>(*this).read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = static_cast<Transport&>(*this).write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

enum class ReadPhase {
  None,    // no clock: the handler runs, or the answer is written
  Header,  // one deadline for the whole header, idle wait included
  Body,    // restarted by every byte that arrives
};

// A request parser that keeps header fields in our own Headers (Beast's
// field table refuses a value of 64 KiB or more by throwing) and the body in
// one string whose growth the route's limit bounds.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t header_limit) {
    this->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
    this->body_limit(boost::none);
  }

  Request& request() { return request_; }
  unsigned version() const { return version_; }
  // Keeps the first `cap` bytes of the body and stops the read there
  // (error::body_limit) with cut() true, instead of refusing a longer body.
  void CutAt(std::uint64_t cap) {
    this->body_limit(boost::none);
    cut_at_ = cap;
  }
  bool cut() const { return cut_; }

 private:
  // A declared length is never trusted with memory: the body grows as it
  // arrives, from at most this much reserved up front.
  static constexpr std::uint64_t kReserveAtMost = std::uint64_t{1} << 20;

  static std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    request_ = MakeRequest(std::string(View(method)), View(target));
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override {
    ec = bhttp::error::bad_version;  // a request parser never reads a status line
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    request_.headers.Add(View(name), View(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(std::min(*length, kReserveAtMost)));
    if (length) declared_ = *length;
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return Append(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    return Append(body, ec);
  }
  std::size_t Append(boost::beast::string_view body, boost::beast::error_code& ec) {
    // A declared length past the cap is cut as soon as the cap is reached;
    // a chunked body once a byte past it arrives.
    const bool past_cap =
        cut_at_ && (request_.body.size() + body.size() > *cut_at_ ||
                    (declared_ && *declared_ > *cut_at_ && request_.body.size() + body.size() == *cut_at_));
    if (past_cap) {
      std::size_t keep = static_cast<std::size_t>(*cut_at_ - request_.body.size());
      request_.body.append(body.data(), keep);
      cut_ = true;
      ec = bhttp::error::body_limit;
      return keep;
    }
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  Request request_;
  unsigned version_ = 11;
  std::optional<std::uint64_t> cut_at_;
  std::optional<std::uint64_t> declared_;
  bool cut_ = false;
};

inline bool AllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The status line and header block of `response`. The server owns
// Content-Length (the body is always sent whole) and Connection. Written by
// hand: Beast's field table cannot carry a value of 64 KiB, and a
// redirect's Location can be longer.
inline std::string ResponseHead(unsigned version, const Response& response, bool keep_alive) {
  std::string head =
      fmt::format("HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, response.status, StatusText(response.status));
  for (const auto& [name, value] : response.headers.Fields()) {
    if (EqualFoldASCII(name, "Connection") || EqualFoldASCII(name, "Content-Length")) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (AllowsBody(response.status)) head += fmt::format("Content-Length: {}\r\n", response.body.size());
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (version == 10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

struct ConnectionConfig {
  std::size_t header_limit;
  // Answer bodies longer than this are sent in pieces and, once the client
  // has taken nothing for `spool_after_stall`, their rest leaves memory for
  // a scratch file in `scratch_folder` (ServerConfig::spool_above); 0: every
  // answer is sent in one write from memory.
  std::size_t spool_above = 0;
  std::chrono::milliseconds spool_after_stall{0};
  std::filesystem::path scratch_folder{};
  std::function<void(LongAnswer)> long_answer_settled{};
};

// The most one send of an answer in memory offers the socket.
inline constexpr std::size_t kMemoryPieceBytes = std::size_t{1} << 20;
// What one send of an answer waiting in its scratch file takes from it.
inline constexpr std::size_t kFilePieceBytes = 64 * 1024;

// What is left of the head and then `body`, in one write.
template <class Transport>
void WriteHeadAnd(Transport& transport, std::string_view head, std::string_view body, boost::system::error_code& ec) {
  const std::array<boost::asio::const_buffer, 2> parts = {boost::asio::buffer(head.data(), head.size()),
                                                          boost::asio::buffer(body.data(), body.size())};
  boost::asio::write(transport, parts, ec);
}

// The rest of a long answer, from its scratch file, in pieces: one piece
// in memory at a time, the first one sent with what is left of the head.
template <class Transport>
void WriteFromScratch(Transport& transport, std::string_view head, const platform::ScratchFile& file,
                      boost::system::error_code& ec) {
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), kFilePieceBytes)));
  for (std::uint64_t sent = 0; sent < file.Size();) {
    common::Result<std::size_t> got = file.ReadAt(sent, piece);
    if (!got || *got == 0) {
      // The length is promised: a connection that ends now tells the client
      // that the answer is cut.
      common::Logf("http: cannot read an answer back from its scratch file: {}",
                   got ? "the file is shorter than the answer" : got.error().Message());
      ec = boost::asio::error::broken_pipe;
      return;
    }
    WriteHeadAnd(transport, head, std::string_view(piece.data(), *got), ec);
    if (ec) return;
    head = {};
    sent += *got;
  }
}

// An answer past the spool size. A client that reads gets it from memory
// as a short answer does; one that stops for the stall wait leaves it
// holding no more than its socket buffer and a piece: the rest moves to a
// scratch file and the body's memory is given back before the next send.
template <class Transport>
void WriteLongAnswer(Transport& transport, std::string_view head, std::string body, const ConnectionConfig& config,
                     boost::system::error_code& ec) {
  auto settled = [&config](LongAnswer how) {
    if (config.long_answer_settled) config.long_answer_settled(how);
  };
  std::size_t sent = 0;
  while (!head.empty() || sent < body.size()) {
    const std::array<boost::asio::const_buffer, 2> parts = {
        boost::asio::buffer(head.data(), head.size()),
        boost::asio::buffer(body.data() + sent, std::min(body.size() - sent, kMemoryPieceBytes))};
    std::size_t n = transport.write_some_or_stall(parts, config.spool_after_stall, ec);
    if (ec) return;
    if (n == 0) break;
    const std::size_t of_head = std::min(n, head.size());
    head.remove_prefix(of_head);
    sent += n - of_head;
  }
  if (head.empty() && sent == body.size()) {
    settled(LongAnswer::Sent);
    return;
  }
  const std::string_view rest = std::string_view(body).substr(sent);
  if (rest.size() <= config.spool_above) {
    // Short enough to hold: only it stays.
    std::string kept(rest);
    std::string().swap(body);
    settled(LongAnswer::Trimmed);
    WriteHeadAnd(transport, head, kept, ec);
    return;
  }
  common::Result<platform::ScratchFile> file =
      config.scratch_folder.empty()
          ? common::Result<platform::ScratchFile>(common::Error::New("no folder for scratch files"))
          : platform::ScratchFile::Create(config.scratch_folder);
  common::Status written = file ? file->Append(rest) : common::Status(file.error());
  if (!written) {
    common::Logf("http: keeping the last {} bytes of an answer in memory for a client that stopped reading: {}",
                 rest.size(), written.error().Message());
    settled(LongAnswer::InMemory);
    WriteHeadAnd(transport, head, rest, ec);
    return;
  }
  std::string().swap(body);
  settled(LongAnswer::Spooled);
  WriteFromScratch(transport, head, *file, ec);
}

// Sends `response`; a long body is moved out of it (WriteLongAnswer).
template <class Transport>
void WriteResponse(Transport& transport, unsigned version, std::string_view method, Response& response, bool keep_alive,
                   const ConnectionConfig& config, boost::system::error_code& ec) {
  std::string head = ResponseHead(version, response, keep_alive);
  const bool with_body = AllowsBody(response.status) && method != "HEAD" && !response.body.empty();
  if (with_body && config.spool_above != 0 && response.body.size() > config.spool_above) {
    WriteLongAnswer(transport, head, std::move(response.body), config, ec);
    return;
  }
  WriteHeadAnd(transport, head, with_body ? std::string_view(response.body) : std::string_view(), ec);
}

// An answer of the server itself, for requests that never reach the router.
template <class Transport>
void WriteBare(Transport& transport, int status) {
  boost::system::error_code ec;
  Response bare = Text(status, std::string(StatusText(status)));
  WriteResponse(transport, 11, "GET", bare, false, ConnectionConfig{.header_limit = 0}, ec);
}

// What a body read failure is called in the answer: the words a client's
// library would use for the same break.
inline std::string UnreadableCause(const boost::system::error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
      ec == boost::asio::error::connection_reset) {
    return "unexpected EOF";
  }
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) return "malformed chunked encoding";
  return ec.message();
}

// The most a request body's receive takes at once (Beast's own ceiling).
inline constexpr std::size_t kBodyReadSize = 64 * 1024;

// Serves requests on one connection until it closes, the client stops, or
// the server is closing. Returns whether the peer should be drained before
// the socket closes (an answer was sent that the client may not have read
// because it is still sending).
template <class Transport>
bool ServeRequests(Transport& transport, const Router& router, const ConnectionConfig& config,
                   const std::string& peer) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  // The status still worth sending when something throws, by where we are.
  int fallback = 0;
  try {
    while (transport.Wait(buffer.size() > 0)) {
      transport.Reading(ReadPhase::Header);
      fallback = 400;
      RequestParser parser(config.header_limit);
      bhttp::read_header(transport, buffer, parser, ec);
      if (ec) {
        transport.Reading(ReadPhase::None);
        if (transport.TimedOut()) return false;
        if (transport.Evicted()) {
          // A request begun but cut short may still learn why.
          if (ec == bhttp::error::partial_message) WriteBare(transport, 408);
          return false;
        }
        if (ec == bhttp::error::header_limit) {
          WriteBare(transport, 431);
          return true;
        }
        if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          WriteBare(transport, 400);
          return true;
        }
        return false;
      }

      Request& request = parser.request();
      request.peer = peer;
      const unsigned version = parser.version();
      bool keep_alive = parser.keep_alive();
      Router::Match match = router.Find(request.method, request.path, request.raw_query);
      const BodyLimit& limit = router.LimitFor(match);

      bool over_limit = false;
      std::optional<std::string> unreadable;
      if (auto length = parser.content_length(); length && *length > limit.max_bytes && !limit.read_to_cap) {
        over_limit = true;
      } else if (!parser.is_done()) {
        if (version >= 11 && EqualFoldASCII(request.headers.Value("Expect"), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          boost::asio::write(transport, boost::asio::buffer(kContinue.data(), kContinue.size()), ec);
          if (ec) return false;
        }
        transport.Reading(ReadPhase::Body);
        fallback = 413;
        if (limit.read_to_cap) {
          parser.CutAt(limit.max_bytes);
        } else {
          parser.body_limit(limit.max_bytes);
        }
        // Beast reads no more than the buffer's spare room, which after a
        // header is a few hundred bytes: a body would arrive in thousands of
        // tiny receives, each a round trip through Wine's socket layer.
        buffer.reserve(kBodyReadSize);
        bhttp::read(transport, buffer, parser, ec);
        transport.Reading(ReadPhase::None);
        if (ec == bhttp::error::body_limit && parser.cut()) {
          request.body_cut = true;
        } else if (ec == bhttp::error::body_limit) {
          over_limit = true;
        } else if (ec) {
          // A socket our own clock shut cannot carry an answer.
          if (transport.TimedOut()) return false;
          if (transport.Evicted()) {
            WriteBare(transport, 408);
            return false;
          }
          unreadable = UnreadableCause(ec);
        }
      }
      transport.Reading(ReadPhase::None);

      fallback = 500;
      Response response;
      // The client is watched while its answer is worked out.
      struct Watching {
        Transport& transport;
        ~Watching() { transport.Answered(); }
      };
      try {
        request.stop = transport.Answering(buffer.size() > 0);
        Watching watching{transport};
        if (over_limit) {
          response = router.ServeOverLimit(request, match);
        } else if (unreadable) {
          response = router.ServeUnreadable(request, match, *unreadable);
        } else {
          response = router.Serve(request, match);
        }
      } catch (const std::exception& e) {
        common::Logf("http: handler failed for {} {}: {}", request.method, request.path, e.what());
        response = Empty(500);
        keep_alive = false;
      }

      // The rest of an unread body would be taken for the next request.
      const bool body_left = over_limit || unreadable.has_value() || request.body_cut;
      if (body_left || transport.Closing()) keep_alive = false;
      fallback = 0;
      WriteResponse(transport, version, request.method, response, keep_alive, config, ec);
      if (ec) return false;
      if (!keep_alive) return body_left;
    }
  } catch (const std::exception& e) {
    // A fault inside the parser or an allocation the client provoked: this
    // connection ends, every other one goes on.
    bool memory =
        dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr;
    int status = fallback == 400 && memory ? 431 : fallback;
    common::Logf("http: closing the connection from {}: {}", peer.empty() ? "an unknown peer" : peer, e.what());
    if (status != 0) {
      try {
        WriteBare(transport, status);
      } catch (...) {
      }
      return true;
    }
  }
  return false;
}

}  // namespace vesk::http::internal
