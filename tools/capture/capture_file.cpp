#include "capture/capture_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "line/trace_time.h"

namespace tavro::capture {
namespace {

constexpr uint32_t kMagicMicroseconds = 0xA1B2C3D4;

// pcap fields are written little-endian on every machine, so that a capture
// is the same bytes wherever it was made; readers take either order.
void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

std::vector<uint8_t> FileHeader() {
  std::vector<uint8_t> header;
  Put32(header, kMagicMicroseconds);
  Put16(header, 2);  // format version 2.4
  Put16(header, 4);
  Put32(header, 0);  // time zone: the times are UTC
  Put32(header, 0);  // accuracy of the times: not given
  Put32(header, kSnapLength);
  Put32(header, kLinkType);
  return header;
}

void PutRecord(std::vector<uint8_t>& out, const Record& record, const uint8_t* bytes, size_t count) {
  const int64_t time_us = record.time_us;
  const auto length = static_cast<uint32_t>(kHeaderSize + count);
  Put32(out, static_cast<uint32_t>(time_us / 1000000));
  Put32(out, static_cast<uint32_t>(time_us % 1000000));
  Put32(out, length);
  Put32(out, length);
  out.push_back(kHeaderVersion);
  out.push_back(record.direction == Direction::kToPlc ? 0 : 1);
  out.push_back(record.framing == Framing::kNoTelegram ? kNoTelegramFlag : 0);
  out.push_back(0);
  out.insert(out.end(), bytes, bytes + count);
}

}  // namespace

WallClock::WallClock() : wall_minus_monotonic_s_(line::WallMinusMonotonicSeconds()) {}

int64_t WallClock::Micros(double monotonic_s) const {
  return static_cast<int64_t>(std::llround((monotonic_s + wall_minus_monotonic_s_) * 1e6));
}

std::unique_ptr<CaptureFile> CaptureFile::Create(const std::string& path, std::string& error,
                                                 FailureReport on_failure) {
  std::FILE* file = nullptr;
  if (path == "-") {
    if (isatty(STDOUT_FILENO) == 1) {
      error = "standard output is a terminal: pipe it into a reader (e.g. | wireshark -k -i -) or name a file";
      return nullptr;
    }
    file = stdout;
  } else {
    file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) {
      error = "cannot create " + path + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  std::unique_ptr<CaptureFile> capture(
      new CaptureFile(file, path == "-" ? "standard output" : path, std::move(on_failure)));
  if (!capture->Write(FileHeader())) {
    error = "cannot write to " + capture->path_ + ": " + std::strerror(errno);
    return nullptr;
  }
  return capture;
}

CaptureFile::~CaptureFile() {
  if (file_ == stdout) {
    std::fflush(file_);
  } else {
    std::fclose(file_);
  }
}

bool CaptureFile::Append(const Record& record) {
  std::vector<uint8_t> out;
  const size_t most = kSnapLength - kHeaderSize;
  size_t done = 0;
  do {
    const size_t count = std::min(most, record.bytes.size() - done);
    PutRecord(out, record, record.bytes.data() + done, count);
    done += count;
  } while (done < record.bytes.size());
  std::lock_guard lock(mutex_);
  if (failed_) return false;
  if (Write(out)) return true;
  Fail(std::strerror(errno));
  return false;
}

bool CaptureFile::Write(const std::vector<uint8_t>& bytes) {
  errno = 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
  return std::fflush(file_) == 0 && written;
}

void CaptureFile::Fail(const std::string& reason) {
  failed_ = true;
  if (on_failure_) on_failure_("writing the capture to " + path_ + " failed (" + reason + "); the capture ends here");
}

}  // namespace tavro::capture
