// What the tests of `run` on an enrolled machine share: the peer's answers, a state folder
// enrolled with the peer, and waiting for the requests the agent sends it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/full_listener.h"
#include "support/peer.h"
#include "support/running_agent.h"
#include "support/temp_folder.h"

namespace brevant::testing {

inline const std::string kEnrolledToken(64, 'e');

inline std::string answer_of(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

inline std::string accepted_answer(Json extra = Json::object()) {
  Json body = {{"accepted", true}, {"protocol", "kestrane-v1"}};
  body.update(extra);
  return answer_of("200 OK", dump_json(body));
}

// A state folder enrolled with the peer, in the mode given, with further credential members.
inline void enrol_at(const TempFolder& dir, const std::string& server, const std::string& mode,
                     Json extra = Json::object()) {
  Json credential = {{"server", server}, {"token", kEnrolledToken}, {"mode", mode}};
  credential.update(extra);
  dir.write("agent.json", credential.dump());
}
inline void enrol_with(const TempFolder& dir, const Peer& peer, const std::string& mode,
                       Json extra = Json::object()) {
  enrol_at(dir, peer.url(), mode, std::move(extra));
}

inline std::vector<std::string> run_args(const TempFolder& dir) {
  return {"--state-dir", dir.path(), "run", "--mode", "report", "--update", "off"};
}

// An agent in report mode, enrolled in `dir` with the address of a listener that never answers,
// once its first report waits there; nothing when it never got there.
inline std::unique_ptr<RunningAgent> agent_waiting_on(const FullListener& listener,
                                                      const TempFolder& dir) {
  enrol_at(dir, "http://127.0.0.1:" + std::to_string(listener.port()), "report");
  auto agent = std::make_unique<RunningAgent>(run_args(dir));
  if (!listener.wait_for_someone(std::chrono::seconds(30))) return nullptr;
  return agent;
}

// The requests once `done` holds for them, or what came within the limit.
inline std::vector<std::string> wait_for_requests(
    const Peer& peer, const std::function<bool(const std::vector<std::string>&)>& done,
    std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done(peer.requests()) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return peer.requests();
}

inline std::vector<std::string> wait_for_requests(
    const Peer& peer, std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return wait_for_requests(
      peer, [&](const std::vector<std::string>& requests) { return requests.size() >= count; },
      limit);
}

// The head of a request the agent sends the peer, up to and including the blank line.
inline std::string request_head(const Peer& peer, const std::string& method_and_path,
                                const std::string& more_lines = "") {
  return method_and_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
         "\r\nUser-Agent: kestrane-agent/1.2.0\r\nAccept: application/json\r\n"
         "Content-Type: application/json\r\nConnection: close\r\n" +
         more_lines + "\r\n";
}

}  // namespace brevant::testing
