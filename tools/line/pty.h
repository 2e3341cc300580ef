// A pseudo-terminal pair in raw mode: the simulator owns the master side, the
// driver opens the slave path exactly as it opens a real port.
#pragma once

#include <string>

namespace tavro::line {

class PtyPair {
 public:
  PtyPair() = default;
  ~PtyPair();
  PtyPair(PtyPair&& other) noexcept;
  PtyPair& operator=(PtyPair&& other) noexcept;
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // Opens a new pair. The slave side is kept open by one descriptor of our
  // own so that the line stays up while the driver opens and closes it.
  static PtyPair Open(std::string* error);

  bool is_open() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }

  // Closes the master side: the driver's side sees a hang-up.
  void CloseMaster();
  // Closes the slave descriptor we hold (the line stays up only while some
  // other process or the driver holds the slave open).
  void CloseKeepalive();
  void Close();

 private:
  int master_ = -1;
  int keepalive_ = -1;
  std::string slave_path_;
};

}  // namespace tavro::line
