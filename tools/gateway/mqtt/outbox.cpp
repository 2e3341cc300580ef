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
  if (messages_.size() >= kMaxMessages) messages_.pop_front();
  messages_.push_back({topic, std::move(payload), false});
}

std::vector<OutMessage> Outbox::Take(bool everything) {
  std::lock_guard lock(mutex_);
  std::vector<OutMessage> out;
  for (const std::string& topic : cleared_) out.push_back({topic, "", true});
  cleared_.clear();
  if (everything) {
    for (const auto& [topic, payload] : latest_) out.push_back({topic, payload, true});
  } else {
    for (const std::string& topic : changed_) out.push_back({topic, latest_[topic], true});
  }
  changed_.clear();
  for (OutMessage& message : messages_) out.push_back(std::move(message));
  messages_.clear();
  return out;
}

void Outbox::Return(std::vector<OutMessage> messages) {
  std::lock_guard lock(mutex_);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->retained) messages_.push_front(std::move(*it));
  }
  while (messages_.size() > kMaxMessages) messages_.pop_front();
}

bool Outbox::NoteRefused(const std::string& topic, const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (refused_.size() >= kMaxRefusedTopics || !refused_.insert(topic).second) return false;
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
