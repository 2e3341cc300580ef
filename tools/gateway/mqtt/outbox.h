// What the lines hand to the broker: the latest payload of every retained
// topic, and messages for whoever listens now (write results). Line threads
// put, the broker's thread takes; nobody waits for the broker.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavro::gateway {

struct OutMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class Outbox {
 public:
  // The topic's payload from now on; only the latest is published, so a
  // broker that was away gets the present, not the history.
  void Retain(const std::string& topic, std::string payload);
  // Removes the topic's retained message from the broker (an empty payload).
  void Clear(const std::string& topic);
  // A message for the current listeners; kept while the broker is away, the
  // oldest dropped beyond a limit.
  void Send(const std::string& topic, std::string payload);

  // For the broker's thread: what is to be published now. `everything`
  // (after a connect): every retained topic's latest payload, not only the
  // changed ones.
  std::vector<OutMessage> Take(bool everything);
  // Messages that went out but were not confirmed before the connection
  // broke, to go out again.
  void Return(std::vector<OutMessage> messages);

  // Topics with a retained payload.
  std::vector<std::string> RetainedTopics() const;

  // A message the broker refused (an MQTT 5 reason code); true the first
  // time for its topic.
  bool NoteRefused(const std::string& topic, const std::string& reason);
  // What the broker refused so far, for the lines' status: "" when nothing,
  // else "2 topics (Not authorized), first plant/press/speed".
  std::string Refusals() const;

 private:
  static constexpr size_t kMaxMessages = 10000;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> latest_;
  std::set<std::string> changed_;
  std::set<std::string> cleared_;
  std::deque<OutMessage> messages_;
  static constexpr size_t kMaxRefusedTopics = 1000;
  std::set<std::string> refused_;
  std::string first_refused_;
  std::string refusal_reason_;
};

}  // namespace tavro::gateway
