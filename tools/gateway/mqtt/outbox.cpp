/*
 * Keeps the latest payload of each retained topic in latest_, with changed_ naming the topics
 * still to publish and cleared_ naming the topics whose retained message is to be removed; plain
 * messages queue in messages_. Line threads call Retain, Clear and Send, and the broker's thread
 * calls Take and then Return for what was not confirmed, all under one mutex. Retain and Clear
 * each remove the topic from the other's set, so a topic is never both latest and cleared. Take
 * hands out clears first, then statuses, then values whose line has a status, then queued
 * messages.
 */
#include "gateway/mqtt/outbox.h"

namespace tavro::gateway {

void Outbox::Retain(const std::string& topic, std::string payload) {
  std::lock_guard lock(mutex_);
  latest_[topic] = std::move(payload);
  changed_.insert(topic);
  cleared_.erase(topic);
}

void Outbox::Clear(const std::string& topic) {
  std::lock_guard lock(mutex_);
  latest_.erase(topic);
  changed_.erase(topic);
  cleared_.insert(topic);
}

void Outbox::Send(const std::string& topic, std::string payload) {
  std::lock_guard lock(mutex_);
  // At kMaxMessages the oldest message is dropped to make room, so the queue never grows past the
  // limit.
  if (messages_.size() >= kMaxMessages) messages_.pop_front();
  messages_.push_back({topic, std::move(payload), false});
}

namespace {

constexpr char kStatusLevel[] = "/status";

bool IsStatus(const std::string& topic) {
  // sizeof kStatusLevel - 1 is the length of "/status" without its NUL, so "plant/press/status"
  // matches and "status" alone does not.
  return topic.size() >= sizeof kStatusLevel - 1 &&
         topic.compare(topic.size() - (sizeof kStatusLevel - 1), std::string::npos, kStatusLevel) == 0;
}

// PREFIX/LINE/status of the value topic PREFIX/LINE/POINT.
std::string StatusOf(const std::string& topic) { return topic.substr(0, topic.rfind('/')) + kStatusLevel; }

}  // namespace

std::vector<OutMessage> Outbox::Take(bool everything) {
  std::lock_guard lock(mutex_);
  std::vector<OutMessage> out;
  // Clears go out as empty retained payloads.
  for (const std::string& topic : cleared_) out.push_back({topic, "", true});
  cleared_.clear();
  // A line's status goes out before its values, and no value before its
  // line has a status, so that a consumer always knows whose values it sees.
  std::set<std::string> waiting;
  auto take = [&](const std::string& topic, bool statuses) {
    if (IsStatus(topic) != statuses) return;
    // A value such as plant/press/speed waits until plant/press/status is in latest_; it is kept
    // in waiting and offered again at the next Take.
    if (!statuses && latest_.count(StatusOf(topic)) == 0) {
      waiting.insert(topic);
      return;
    }
    out.push_back({topic, latest_[topic], true});
  };
  // Two passes over the same topics: the first takes only statuses, the second only values, so
  // every status in `out` comes before the values.
  for (const bool statuses : {true, false}) {
    if (everything) {
      for (const auto& entry : latest_) take(entry.first, statuses);
    } else {
      for (const std::string& topic : changed_) take(topic, statuses);
    }
  }
  // Only the values held back stay changed; everything else taken is now published.
  changed_ = std::move(waiting);
  for (OutMessage& message : messages_) out.push_back(std::move(message));
  messages_.clear();
  return out;
}

void Outbox::Return(std::vector<OutMessage> messages) {
  std::lock_guard lock(mutex_);
  // Walking backwards with push_front keeps the returned messages in their first order, ahead of
  // newer ones. Retained ones are skipped because latest_ still holds their payload for the next
  // full Take. Trimming then drops from the front, the returned ones first.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->retained) messages_.push_front(std::move(*it));
  }
  while (messages_.size() > kMaxMessages) messages_.pop_front();
}

bool Outbox::NoteRefused(const std::string& topic, const std::string& reason) {
  std::lock_guard lock(mutex_);
  // A topic counts once, and at most kMaxRefusedTopics distinct topics are recorded; beyond that
  // every refusal returns false.
  if (refused_.size() >= kMaxRefusedTopics || !refused_.insert(topic).second) return false;
  // The first refused topic is kept for good, while the reason is the latest one given.
  if (first_refused_.empty()) first_refused_ = topic;
  refusal_reason_ = reason;
  return true;
}

std::string Outbox::Refusals() const {
  std::lock_guard lock(mutex_);
  if (refused_.empty()) return "";
  return std::to_string(refused_.size()) + (refused_.size() == 1 ? " topic" : " topics") + " (" + refusal_reason_ +
         "), first " + first_refused_;
}

std::vector<std::string> Outbox::RetainedTopics() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> topics;
  for (const auto& entry : latest_) topics.push_back(entry.first);
  return topics;
}

}  // namespace tavro::gateway
