// A request to the service never keeps the run loop from a stop request for more than a second:
// the request runs on a thread of its own while the loop waits for it a second at a time. The
// resolver and a connect cannot be interrupted, so after a stop the request is left to end on
// its own, within its own time limit; nothing waits for it.
#include "agent/enrolled.h"
#include "base/channel.h"
#include "base/process_flags.h"

namespace brevant {
namespace {

constexpr std::chrono::milliseconds kStopCheck{1000};
constexpr std::string_view kRequestThread = "brevant-service";
constexpr std::string_view kStopping = "The agent is stopping.";
constexpr std::string_view kRequestFailed = "The service could not be reached: the request failed.";

using Answer = std::expected<Json, ServiceError>;

Answer message(std::string_view text) {
  return std::unexpected(ServiceError{ServiceError::Message{std::string(text)}});
}

}  // namespace

ServiceCall call_until_stopped(ServiceCall call, const ThreadStarter& start_thread) {
  return
      [call = std::move(call), start_thread](std::string_view path, const std::optional<Json>& body,
                                             const std::optional<std::string>& bearer) {
        if (stop_requested.load()) return message(kStopping);
        auto [sender, receiver] = make_channel<Answer>();
        // The thread holds copies of everything it uses: the loop may be gone before it ends.
        bool started = start_thread(
            std::string(kRequestThread),
            [call, path = std::string(path), body, bearer, sender = std::move(sender)]() mutable {
              sender.send(call(path, body, bearer));
            });
        if (!started) return call(path, body, bearer);  // no thread to spare: the request runs here
        for (;;) {
          if (std::optional<Answer> answer = receiver.recv_for(kStopCheck))
            return std::move(*answer);
          if (receiver.disconnected()) {
            // Sent just before it went, or never sent: the thread failed.
            std::optional<Answer> last = receiver.try_recv();
            return last ? std::move(*last) : message(kRequestFailed);
          }
          if (stop_requested.load()) return message(kStopping);
        }
      };
}

}  // namespace brevant
