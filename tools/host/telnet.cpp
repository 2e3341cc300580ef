#include "host/telnet.h"

namespace tavro::host::telnet {

void AppendEscaped(std::vector<uint8_t>& out, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) out.push_back(kIac);
  }
}

void AppendNegotiation(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
  out.insert(out.end(), {kIac, verb, option});
}

void AppendComPort(std::vector<uint8_t>& out, uint8_t command, const std::vector<uint8_t>& value) {
  out.insert(out.end(), {kIac, kSb, kComPort, command});
  AppendEscaped(out, value.data(), value.size());
  out.insert(out.end(), {kIac, kSe});
}

void Decoder::Feed(const uint8_t* bytes, size_t count, std::vector<uint8_t>& data, std::vector<Command>& commands) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    switch (state_) {
      case State::kData:
        if (byte == kIac) {
          state_ = State::kAfterIac;
        } else {
          data.push_back(byte);
        }
        break;
      case State::kAfterIac:
        if (byte == kIac) {
          data.push_back(kIac);
          state_ = State::kData;
        } else if (byte == kSb) {
          sb_.clear();
          state_ = State::kInSb;
        } else if (byte >= kWill && byte <= kDont) {
          verb_ = byte;
          state_ = State::kAfterVerb;
        } else {
          state_ = State::kData;  // NOP, go-ahead and the like carry nothing here
        }
        break;
      case State::kAfterVerb:
        commands.push_back(Command{verb_, byte, {}});
        state_ = State::kData;
        break;
      case State::kInSb:
        if (byte == kIac) {
          state_ = State::kInSbAfterIac;
        } else {
          sb_.push_back(byte);
        }
        break;
      case State::kInSbAfterIac:
        if (byte == kIac) {
          sb_.push_back(kIac);
          state_ = State::kInSb;
        } else {
          // IAC SE ends it; any other command inside a subnegotiation ends it too.
          if (!sb_.empty()) {
            Command command{kSb, sb_.front(), {}};
            command.payload.assign(sb_.begin() + 1, sb_.end());
            commands.push_back(std::move(command));
          }
          sb_.clear();
          state_ = State::kData;
        }
        break;
    }
  }
}

}  // namespace tavro::host::telnet
