// The Windows half of the console and the requests to end the program.
#include "platform/windows.hpp"

#include <io.h>

#include <mutex>

namespace vesk::platform {

namespace {

// The catcher that takes the console's events now, if any.
struct Catcher {
  std::stop_source stop;
  bool fired = false;
};
std::mutex end_requests_mu;
Catcher* end_requests_active = nullptr;  // under end_requests_mu

}  // namespace

Utf8Console::Utf8Console() {
  const UINT now = ::GetConsoleOutputCP();
  // No console (0), or one that shows UTF-8 already: nothing to change.
  if (now == 0 || now == CP_UTF8) return;
  if (::SetConsoleOutputCP(CP_UTF8)) earlier_ = now;
}

Utf8Console::~Utf8Console() {
  if (earlier_ != 0) ::SetConsoleOutputCP(earlier_);
}

void WriteAll(int stream, std::string_view bytes) {
  // The descriptor's own handle: the C runtime's text mode would turn each
  // line break into two bytes.
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(stream));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

// ---- Ending the program

struct EndRequests::State {
  Catcher catcher;
};

namespace {

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::stop_source stop;
  {
    std::lock_guard lock(end_requests_mu);
    // None caught, or one caught already: the system's own handling ends the process.
    if (end_requests_active == nullptr || end_requests_active->fired) return FALSE;
    end_requests_active->fired = true;
    stop = end_requests_active->stop;
  }
  stop.request_stop();
  if (event == CTRL_CLOSE_EVENT) {
    // Returning would end the process now; it ends by itself once the server
    // has stopped (Windows allows a few seconds).
    for (;;) ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

EndRequests::EndRequests(std::stop_source stop) : state_(std::make_unique<State>()) {
  state_->catcher.stop = std::move(stop);
  std::lock_guard lock(end_requests_mu);
  end_requests_active = &state_->catcher;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

EndRequests::~EndRequests() { Release(); }

void EndRequests::Release() {
  std::lock_guard lock(end_requests_mu);
  if (end_requests_active != &state_->catcher) return;
  end_requests_active = nullptr;
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

}  // namespace vesk::platform
