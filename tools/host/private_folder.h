// What a process's lines share: the instance numbers in use, and the private
// folder in which the library hands each instance its initialisation file.
//
// The driver reads the file by a name without folder from the process's
// current folder, during ColdStart only. So the library writes "TAVROnn.INT"
// (one entry: "#nn = 2" or "#nn = 6") into a folder of its own, changes into
// it for the ColdStart call, changes back and removes the file. A lock keeps
// the lines of other threads out of that window.
#pragma once

#include <tavro/host.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace tavro::host {

// The entry format of the initialisation file holds two digits.
constexpr int32_t kHighestNumber = 99;

// An instance number held by one line of the process while it lives.
class NumberLease {
 public:
  NumberLease() = default;
  ~NumberLease();
  NumberLease(NumberLease&& other) noexcept;
  NumberLease& operator=(NumberLease&& other) noexcept;
  NumberLease(const NumberLease&) = delete;
  NumberLease& operator=(const NumberLease&) = delete;

  // `wanted` from 0 up (Line::Open checks its range), or -1 for the lowest
  // free number from 1 to 99 (0 last). Fails with a message when the number
  // is taken or none is free.
  static NumberLease Take(int32_t wanted, std::string* error);

  int32_t number() const { return number_; }
  bool held() const { return number_ >= 0; }

 private:
  void Release();
  int32_t number_ = -1;
};

// "#05 = 2" for instance 5 on a PS32, "#05 = 6" on a PS306/PS316.
std::string InitFileEntry(int32_t number, Model model);

// Runs `cold_start` inside the private folder with the initialisation file
// of `number` in place. Returns false, without running it, when the folder or
// the file cannot be set up; `error` says why.
bool WithInitFile(int32_t number, Model model, const std::function<void()>& cold_start, std::string* error);

// Initialisation files the host keeps instead of the library's own.
struct HostInitFile {
  bool current_folder = false;  // the TAVRO*.INT files of the process's current folder
  std::string path;             // one file, read by the driver as TAVRO.INT
  bool given() const { return current_folder || !path.empty(); }
};

// Runs `cold_start` as its host file asks: in the current folder, or inside
// the private folder with a copy of `host_file.path` as TAVRO.INT. False,
// without running it, when the copy cannot be made; `error` says why.
bool WithHostInitFile(const HostInitFile& host_file, const std::function<void()>& cold_start, std::string* error);

}  // namespace tavro::host
