// The module's entry: KovMain and its command table (kov_main.cpp), the
// version scripts of its one export, and here the command handlers of the
// table, defined in the other areas. Each handler takes the host's request,
// whose `instance` and (for commands that read one) `params` are not null,
// and returns the command's result code.
#pragma once

#include <tavro/kov.h>

#include <atomic>

namespace tavro {

// Module-wide: set by EndKov, cleared by ColdStart. Atomic only so that hosts
// driving many instances from many threads never race on it; no lock is taken.
extern std::atomic<int32_t> ended;

int32_t ColdStart(KovRequest& request);
int32_t WarmStart(KovRequest& request);
int32_t SingleAddressParser(KovRequest& request);
int32_t BlockAddressParser(KovRequest& request);
int32_t SingleRead(KovRequest& request);
int32_t BlockRead(KovRequest& request);
int32_t SingleWrite(KovRequest& request);
int32_t BlockWrite(KovRequest& request);
int32_t EndKov(KovRequest& request);
int32_t CloseCom(KovRequest& request);
int32_t ReOpenCom(KovRequest& request);
int32_t GetKovInfo(KovRequest& request);
int32_t ChangeKovParams(KovRequest& request);

}  // namespace tavro
