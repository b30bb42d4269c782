// How the request loop writes a long answer to a client that stops reading
// part way: every byte as to one that reads, with the rest moved out of
// memory.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/connection_internal.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;

// One request in, the answer kept. The client takes `room` bytes and then
// stalls once, for as long as the writer is willing to wait; after that it
// reads again, each write whole.
class StallingTransport : public internal::ThrowOnError<StallingTransport> {
 public:
  using ThrowOnError::read_some;
  using ThrowOnError::write_some;

  StallingTransport(std::string_view input, std::optional<std::size_t> room) : rest_(input), room_(room) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code&) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    if (stalled_) largest_after_stall_ = std::max(largest_after_stall_, n);
    written_.append(boost::asio::buffers_begin(buffers), boost::asio::buffers_end(buffers));
    return n;
  }
  template <class Buffers>
  std::size_t write_some_or_stall(const Buffers& buffers, std::chrono::milliseconds patience,
                                  boost::system::error_code&) {
    patience_ = patience;
    std::size_t n = boost::asio::buffer_size(buffers);
    if (room_) {
      n = std::min(n, *room_);
      *room_ -= n;
      if (n == 0) {
        stalled_ = true;
        room_.reset();
        return 0;
      }
    }
    auto from = boost::asio::buffers_begin(buffers);
    written_.append(from, from + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  bool Wait(bool) { return requests_++ < 1; }
  void Reading(internal::ReadPhase) {}
  bool Closing() const { return false; }
  bool TimedOut() const { return false; }
  bool Evicted() const { return false; }
  std::stop_token Answering(bool) { return {}; }
  void Answered() {}

  const std::string& written() const { return written_; }
  bool stalled() const { return stalled_; }
  std::size_t largest_after_stall() const { return largest_after_stall_; }
  std::chrono::milliseconds patience() const { return patience_; }

 private:
  std::string_view rest_;
  std::optional<std::size_t> room_;
  bool stalled_ = false;
  std::size_t largest_after_stall_ = 0;
  std::chrono::milliseconds patience_{0};
  int requests_ = 0;
  std::string written_;
};

// Bytes that repeat at no piece's length, so that a piece sent twice,
// skipped or cut shows.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) % 256);
  return out;
}

class AnswerWriterTest : public ::testing::Test {
 protected:
  AnswerWriterTest() {
    router_.Get("/sized/:n", [this](Request& r) {
      return Bytes(200, "application/octet-stream", body_.substr(0, std::stoul(std::string(r.Param("n")))));
    });
    router_.Handle("HEAD", "/sized/:n", [](Request& r) {
      return Bytes(200, "application/octet-stream", std::string(std::stoul(std::string(r.Param("n"))), 'h'));
    });
  }
  ~AnswerWriterTest() override {
    if (!folder_.empty()) (void)platform::RemoveAll(folder_);
  }

  // A folder of this test's own for the scratch files.
  std::filesystem::path Folder() {
    if (folder_.empty()) {
      auto made = platform::MakeUniqueFolder(std::filesystem::temp_directory_path(), "veskapp-answer-test-");
      EXPECT_TRUE(made.ok()) << made.error().Message();
      if (made) folder_ = *made;
    }
    return folder_;
  }

  // What a client that reads everything at once gets for `request`.
  std::string Reference(std::string_view request) {
    StallingTransport transport(request, std::nullopt);
    (void)internal::ServeRequests(transport, router_, {.header_limit = 64 * 1024}, "127.0.0.1:1");
    return transport.written();
  }

  static constexpr std::size_t kSpoolAbove = 4096;
  const std::string body_ = Pattern(std::size_t{3} << 20);
  Router router_;
  std::filesystem::path folder_;
};

TEST_F(AnswerWriterTest, SendsEveryByteWhereverTheClientStallsAndMovesTheRestOutOfMemory) {
  struct Case {
    const char* what;
    std::size_t size;
    std::optional<std::size_t> room;  // none: the client never stalls
    bool no_folder = false;
    std::optional<LongAnswer> settled;  // none: not a long answer
  };
  const std::size_t big = (std::size_t{3} << 20) - 7;  // many file pieces, the last one short
  const Case cases[] = {
      {"at the spool size: one write", kSpoolAbove, 10, false, std::nullopt},
      {"past it, read at once", kSpoolAbove + 1, std::nullopt, false, LongAnswer::Sent},
      {"read whole, then the client stalls", big, big + 200, false, LongAnswer::Sent},
      {"stalled inside the head", big, 20, false, LongAnswer::Spooled},
      {"stalled after the head", big, 100 + 64 * 1024, false, LongAnswer::Spooled},
      {"one piece and a byte left in the file", 2 * 64 * 1024 + 1, 64 * 1024 - 100, false, LongAnswer::Spooled},
      {"stalled with less than the spool size left", 3 * kSpoolAbove, 2 * kSpoolAbove + 500, false,
       LongAnswer::Trimmed},
      {"stalled with no folder to spool to", big, 5000, true, LongAnswer::InMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = fmt::format("GET /sized/{} HTTP/1.1\r\nHost: a\r\n\r\n", c.size);
    std::optional<LongAnswer> settled;
    int told = 0;
    StallingTransport transport(request, c.room);
    ::testing::internal::CaptureStderr();
    (void)internal::ServeRequests(transport, router_,
                                  {.header_limit = 64 * 1024,
                                   .spool_above = kSpoolAbove,
                                   .spool_after_stall = 1500ms,
                                   .scratch_folder = c.no_folder ? std::filesystem::path() : Folder(),
                                   .long_answer_settled =
                                       [&](LongAnswer how) {
                                         settled = how;
                                         ++told;
                                       }},
                                  "127.0.0.1:1");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Compared as a flag: a failure would print megabytes.
    EXPECT_TRUE(transport.written() == Reference(request)) << "the answer differs from one read at once";
    EXPECT_EQ(settled, c.settled);
    EXPECT_EQ(told, c.settled ? 1 : 0);
    if (c.settled && *c.settled != LongAnswer::Sent) {
      EXPECT_TRUE(transport.stalled());
      EXPECT_EQ(transport.patience(), 1500ms);
    }
    if (c.settled == LongAnswer::Spooled) {
      // From the file a piece at a time, the head's rest at most beside it.
      EXPECT_LE(transport.largest_after_stall(), internal::kFilePieceBytes + 200);
    }
    if (c.settled == LongAnswer::InMemory) {
      EXPECT_NE(logged.find("http: keeping the last "), std::string::npos) << logged;
      EXPECT_NE(logged.find(" bytes of an answer in memory for a client that stopped reading: "
                            "no folder for scratch files\n"),
                std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
  // A scratch file leaves no name behind once its answer is through.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(Folder(), ec)) << ec.message();
}

// A scratch file that cannot be made leaves the answer in memory, with the
// reason in one line; the client still gets every byte.
TEST_F(AnswerWriterTest, SendsFromMemoryWhenNoScratchFileCanBeMade) {
  const std::size_t size = std::size_t{1} << 20;
  const std::string request = fmt::format("GET /sized/{} HTTP/1.1\r\nHost: a\r\n\r\n", size);
  StallingTransport transport(request, 1000);
  std::optional<LongAnswer> settled;
  ::testing::internal::CaptureStderr();
  (void)internal::ServeRequests(transport, router_,
                                {.header_limit = 64 * 1024,
                                 .spool_above = kSpoolAbove,
                                 .spool_after_stall = 1s,
                                 .scratch_folder = Folder() / "gone",
                                 .long_answer_settled = [&](LongAnswer how) { settled = how; }},
                                "127.0.0.1:1");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const std::string reference = Reference(request);
  EXPECT_TRUE(transport.written() == reference) << "the answer differs from one read at once";
  EXPECT_EQ(settled, LongAnswer::InMemory);
  const std::size_t left = reference.size() - 1000;
  EXPECT_NE(logged.find(fmt::format("http: keeping the last {} bytes of an answer in memory", left)), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(": open "), std::string::npos) << logged;
}

// An answer to HEAD carries the length of the long body and nothing of it.
TEST_F(AnswerWriterTest, AnswersHeadToALongAnswerWithItsLengthAlone) {
  const std::string request = "HEAD /sized/100000 HTTP/1.1\r\nHost: a\r\n\r\n";
  StallingTransport transport(request, 10);
  int told = 0;
  (void)internal::ServeRequests(transport, router_,
                                {.header_limit = 64 * 1024,
                                 .spool_above = kSpoolAbove,
                                 .spool_after_stall = 1s,
                                 .scratch_folder = Folder(),
                                 .long_answer_settled = [&](LongAnswer) { ++told; }},
                                "127.0.0.1:1");
  EXPECT_TRUE(transport.written().ends_with("Content-Length: 100000\r\n\r\n")) << transport.written();
  EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace vesk::http
