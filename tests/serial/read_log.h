// Records what read() returns on one descriptor, so that tests can see the
// read calls the serial layer makes. The test executable defines read()
// itself and passes every call on to the C library's.
#pragma once

#include <sys/types.h>

#include <vector>

namespace tavro::test {

class ReadLog {
 public:
  explicit ReadLog(int fd);  // starts recording reads on `fd`
  ~ReadLog();                // stops
  ReadLog(const ReadLog&) = delete;
  ReadLog& operator=(const ReadLog&) = delete;

  // The result of each read() on the descriptor, in order.
  std::vector<ssize_t> results() const;
};

}  // namespace tavro::test
