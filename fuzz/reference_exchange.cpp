/*
 * Works out from scripted line answers what the driver must do in one single or block read or
 * write: the telegrams, purges, stale-input discards, quiet waits, log lines, result and value
 * buffer. Send records each telegram, takes the next answer and queues its reply bytes in
 * waiting_, which Take drains. Read and Write each discard stale input and then make up to
 * kAttempts tries, purging before every retry and waiting for quiet after every failure. Run logs
 * a nonzero result with the command's own format.
 */
#include "reference_exchange.h"

#include <cstdio>

namespace tavro::fuzz {
namespace {

// After this many failed attempts a transaction returns 2.
constexpr int kAttempts = 6;

class Reference {
 public:
  // Holds references, so the operation, the answers and the buffer must outlive the object;
  // RunReference uses it only as a temporary.
  Reference(const Operation& operation, const std::vector<Answer>& answers, std::vector<uint8_t>& buffer)
      : op_(operation), answers_(answers), buffer_(buffer) {}

  Expected Run() {
    // Single commands reset this to 1 on every attempt, while blocks keep the requested count.
    expected_.count_after = op_.count;
    switch (op_.command) {
      case KOV_SINGLE_READ:
        expected_.result = Command(Read(true), "TAVRO> SingleRead() , ret val is %d");
        break;
      case KOV_BLOCK_READ:
        expected_.result = Command(Read(false), "TAVRO> BlockRead(), ret val is %d");
        break;
      case KOV_SINGLE_WRITE:
        expected_.result = Command(Write(true), "TAVRO> SingleWrite() , ret val is %d");
        break;
      default:
        expected_.result = Command(Write(false), "TAVRO> BlockWrite() , ret val is %d");
        break;
    }
    return expected_;
  }

 private:
  bool Word() const { return KovIsWordOperand(&op_.descriptor); }
  // Bytes on the line: a block of 3 words is 6 bytes.
  int32_t Length() const { return Word() ? 2 * expected_.count_after : expected_.count_after; }
  uint8_t Code() const { return op_.model == KOV_MODEL_PS32 ? 0x02 : 0x03; }

  // Plain text is never used as a format, so a '%' in it is kept as it is.
  void Log(const char* text) { expected_.lines.push_back({KOV_LOG_DETAIL, text}); }

  template <typename... Args>
  void Log(const char* format, Args... args) {
    // Longer lines are cut at 511 characters.
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    expected_.lines.push_back({KOV_LOG_DETAIL, text});
  }

  // A zero result logs nothing.
  int32_t Command(int32_t result, const char* format) {
    if (result != 0) {
      Log(format, result);
    }
    return result;
  }

  // XOR of every byte except the first: {0x0C, 0x02, 0x82} gives 0x02 ^ 0x82 = 0x80.
  static uint8_t Check(const std::vector<uint8_t>& frame) {
    uint8_t check = 0;
    for (size_t i = 1; i < frame.size(); ++i) check ^= frame[i];
    return check;
  }

  // Sends `frame` with its block check; false when the write failed.
  bool Send(std::vector<uint8_t> frame) {
    frame.push_back(Check(frame));
    expected_.telegrams.push_back(frame);
    Answer answer;
    // Telegrams beyond the script get the default answer, a successful write with no reply, so the
    // following Take fails.
    if (next_answer_ < answers_.size()) answer = answers_[next_answer_];
    ++next_answer_;
    // A failed or short write queues no reply.
    if (answer.outcome != WriteOutcome::kWritten) return false;
    waiting_.insert(waiting_.end(), answer.reply.begin(), answer.reply.end());
    return true;
  }

  // Takes up to `n` waiting bytes; true when all `n` were there.
  bool Take(size_t n, std::vector<uint8_t>& out) {
    // Bytes are consumed even when too few arrive.
    out.clear();
    while (out.size() < n && !waiting_.empty()) {
      out.push_back(waiting_.front());
      waiting_.pop_front();
    }
    return out.size() == n;
  }

  void Purge() {
    ++expected_.purges;
    waiting_.clear();
  }

  // After a failed attempt the line is left to fall quiet: what was waiting goes.
  void Quiet(bool& went_wrong) {
    ++expected_.quiet_waits;
    waiting_.clear();
    went_wrong = true;
  }

  // Whatever waits before a transaction's first request is a late or
  // repeated reply to an earlier one.
  void DiscardStale() {
    ++expected_.discards;
    waiting_.clear();
  }

  // Seven bytes: 0x0C, the model code, the function byte, then the start and end byte addresses,
  // high byte first and truncated to 16 bits. A PS32 read of word 0x1800 gives start 0x3000 and
  // end 0x3001, that is {0x0C, 0x02, 0x82, 0x30, 0x00, 0x30, 0x01}.
  std::vector<uint8_t> Request(uint8_t what) const {
    const auto start = static_cast<uint16_t>(Word() ? 2u * static_cast<uint32_t>(op_.descriptor.address)
                                                    : static_cast<uint32_t>(op_.descriptor.address));
    const auto end = static_cast<uint16_t>(start + Length() - 1);
    return {0x0C,
            Code(),
            what,
            static_cast<uint8_t>(start >> 8),
            static_cast<uint8_t>(start),
            static_cast<uint8_t>(end >> 8),
            static_cast<uint8_t>(end)};
  }

  // The single value is little-endian in buffer bytes 2 and 3, so single operations need at least
  // four buffer bytes.
  uint16_t ValueWord() const { return static_cast<uint16_t>(buffer_[2] | buffer_[3] << 8); }
  void PutValueWord(uint16_t value) {
    buffer_[2] = static_cast<uint8_t>(value);
    buffer_[3] = static_cast<uint8_t>(value >> 8);
  }

  // The data starts after four header bytes. A signed byte is sign-extended (0xFF becomes 0xFFFF),
  // and a bit operand stores only that bit. PS32 sends words high byte first, so its blocks swap
  // each byte pair through i ^ 1, and index 0 takes data[1].
  void Store(const std::vector<uint8_t>& response, bool single, int32_t bit) {
    const uint8_t* data = response.data() + 4;
    if (single && op_.descriptor.width == 8) {
      uint16_t value = op_.kind == KOV_KIND_SIGNED_BYTE ? static_cast<uint16_t>(static_cast<int8_t>(data[0])) : data[0];
      if (bit != -1) value = static_cast<uint16_t>((data[0] >> bit) & 1);
      PutValueWord(value);
    } else if (single) {
      PutValueWord(op_.model == KOV_MODEL_PS32 ? static_cast<uint16_t>(data[0] << 8 | data[1])
                                               : static_cast<uint16_t>(data[1] << 8 | data[0]));
    } else {
      const int32_t length = Length();
      for (int32_t i = 0; i < length; ++i) {
        const int32_t from = Word() && op_.model == KOV_MODEL_PS32 ? (i ^ 1) : i;
        buffer_[static_cast<size_t>(i)] = data[from];
      }
    }
  }

  // The expected response is Length + 5 bytes, four header bytes plus the data plus the check
  // byte, so a single word needs 7. It must arrive whole, carry a correct check byte and give
  // Length in byte 3. Each `continue` runs Quiet through the loop's increment.
  int32_t Read(bool single, int32_t bit) {
    std::vector<uint8_t> response;
    DiscardStale();
    bool went_wrong = false;
    for (int attempt = 1; attempt <= kAttempts; ++attempt, Quiet(went_wrong)) {
      if (attempt > 1) Purge();
      if (single) expected_.count_after = 1;
      if (!Send(Request(0x82))) {
        Log("TAVRO> DoRead() error sending data, retry %d '%s'", attempt, op_.text.c_str());
        continue;
      }
      const auto size = static_cast<size_t>(Length() + 5);
      if (!Take(size, response)) {
        Log("TAVRO> DoRead() error receiving data, retry %d '%s'", attempt, op_.text.c_str());
        continue;
      }
      if (Check(std::vector<uint8_t>(response.begin(), response.end() - 1)) != response.back()) {
        Log("TAVRO> Receive() LRC error");
        Log("TAVRO> DoRead() error receiving data, retry %d '%s'", attempt, op_.text.c_str());
        continue;
      }
      if (response[3] != Length()) {
        Log("TAVRO> StoreData() invalid data size '%s'", op_.text.c_str());
        continue;
      }
      Store(response, single, bit);
      // A success after a failed attempt adds one more quiet wait.
      if (went_wrong) ++expected_.quiet_waits;
      return 0;
    }
    return 2;
  }
  // A single read keeps the descriptor's bit, while the read-modify-write in Write passes -1 to
  // get the whole byte or word.
  int32_t Read(bool single) { return Read(single, single ? op_.descriptor.bit : -1); }

  // Receives one acknowledgement byte; 0 when it is 0x06, else logs.
  bool Acknowledged(int attempt, const char* missing, const char* refused) {
    std::vector<uint8_t> byte;
    if (!Take(1, byte)) {
      Log(missing, attempt, op_.text.c_str());
      return false;
    }
    if (byte[0] != 0x06) {
      Log(refused, attempt, static_cast<int>(byte[0]), op_.text.c_str());
      return false;
    }
    return true;
  }

  // For a bit operand the current byte or word is read first and the bit is set or cleared in it:
  // current 0x12 with bit 0 and wanted 1 gives 0x13. A failed read logs both the SingleRead and
  // the DoWrite lines and sends no write.
  int32_t Write(bool single) {
    uint16_t value = single ? ValueWord() : 0;
    if (single && op_.descriptor.bit != -1) {
      const int32_t read = Command(Read(true, -1), "TAVRO> SingleRead() , ret val is %d");
      if (read != 0) {
        Log("TAVRO> DoWrite() SingleRead for read-modify-write failed '%s'", op_.text.c_str());
        return 2;
      }
      const uint16_t current = ValueWord();
      const auto mask = static_cast<uint16_t>(1u << op_.descriptor.bit);
      const uint16_t wanted = value;
      value = wanted != 0 ? static_cast<uint16_t>(current | mask) : static_cast<uint16_t>(current & ~mask);
      // Read overwrote buffer bytes 2 and 3, so the caller's value is put back.
      PutValueWord(wanted);
    }
    DiscardStale();
    bool went_wrong = false;
    // Each attempt sends a request with function byte 0x83, waits for a 0x06 permission, sends the
    // data telegram and waits for a 0x06 confirmation; any miss goes on to the next attempt.
    for (int attempt = 1; attempt <= kAttempts; ++attempt, Quiet(went_wrong)) {
      if (attempt > 1) Purge();
      if (single) expected_.count_after = 1;
      if (!Send(Request(0x83))) {
        Log("TAVRO> DoWrite() error sending write request, retry %d '%s'", attempt, op_.text.c_str());
        continue;
      }
      if (!Acknowledged(attempt, "TAVRO> DoWrite() error receiving permission, retry %d '%s'",
                        "TAVRO> DoWrite() write not allowed retry %d, nack code %d, '%s'")) {
        continue;
      }
      std::vector<uint8_t> data{0x0C, Code(), 0x14, static_cast<uint8_t>(Length())};
      if (single && op_.descriptor.width == 8) {
        data.push_back(static_cast<uint8_t>(value));
      } else if (single) {
        const auto high = static_cast<uint8_t>(value >> 8), low = static_cast<uint8_t>(value);
        data.push_back(op_.model == KOV_MODEL_PS32 ? high : low);
        data.push_back(op_.model == KOV_MODEL_PS32 ? low : high);
      } else {
        // Block data comes from the buffer with the same PS32 pair swap that Store uses.
        for (int32_t i = 0; i < Length(); ++i) {
          const int32_t from = Word() && op_.model == KOV_MODEL_PS32 ? (i ^ 1) : i;
          data.push_back(buffer_[static_cast<size_t>(from)]);
        }
      }
      if (!Send(data)) {
        Log("TAVRO> DoWrite() error sending write data, retry %d '%s'", attempt, op_.text.c_str());
        continue;
      }
      if (!Acknowledged(attempt, "TAVRO> DoWrite() error receiving confirmation, retry %d '%s'",
                        "TAVRO> DoWrite() write not succeeded retry %d, nack code %d, '%s'")) {
        continue;
      }
      if (went_wrong) ++expected_.quiet_waits;
      return 0;
    }
    return 2;
  }

  const Operation& op_;
  const std::vector<Answer>& answers_;
  std::vector<uint8_t>& buffer_;
  Expected expected_;
  // Reply bytes queued by Send and not yet taken.
  std::deque<uint8_t> waiting_;
  // Counts every Send, including those beyond the scripted answers.
  size_t next_answer_ = 0;
};

}  // namespace

Expected RunReference(const Operation& operation, const std::vector<Answer>& answers, std::vector<uint8_t>& buffer) {
  return Reference(operation, answers, buffer).Run();
}

}  // namespace tavro::fuzz
