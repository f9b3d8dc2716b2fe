// quarload over the server's data door: each job is a transport worker of
// the message library on kernel TCP with a ProtocolClient of its own,
// keeping iodepth write or read records in flight to the slot's sub-queue.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "tools/quarload/load_run.h"
#include "tools/quarload/options.h"

namespace zelbo::tolm::quarload {

// The data-door sub-queue of the options' slot, asked over the RPC door
// (SlotSubQueue). "" or what failed.
std::string QuerySlotSubQueue(const Options& o, google::protobuf::RpcChannel* channel, uint32_t* sub_queue);

// The data-door sub-queue of every slot the server serves. "" or what failed.
std::string QuerySubQueues(const Options& o, google::protobuf::RpcChannel* channel,
                           std::map<int32_t, uint32_t>* sub_queues);

// The transport memory the data door's client takes for the options: every
// request in flight may hold one buffer of its block, in the transport's
// 4 MiB chunks; at least 64 MiB.
int64_t DataDoorMemory(const Options& o);
// What the transport keeps beside those buffers in the same memory: a
// receive slot (meta block and raw buffer) for every request each worker
// of each of its two channels may have in flight, at least 256 a worker.
int64_t DataDoorSlotMemory(const Options& o);
// "" when both together are at most 8 GiB, else what to change (a bad
// command line).
std::string CheckDataDoorMemory(const Options& o);

// Over kovu-dpdk: "" unless the stack's configuration (o.kovu_conf's
// wytcp.conf) names queue_num below o.jobs, else why that cannot work.
// The stack then opens a queue pair per core instead, more than the peer
// configured alike opens, and a memif pair whose ends' counts differ
// connects nothing: every call would time out. A bad command line.
std::string CheckStackQueues(const Options& o);

// Starts the message library for o.jobs workers on kernel TCP at
// o.data_local, client side only, with DataDoorMemory(o) and
// DataDoorSlotMemory(o). "" or what
// failed. Once per process, before RunDataLoad; StopDataDoor at the end.
std::string StartDataDoor(const Options& o);
void StopDataDoor();

// Whether a send the library refused at once with `code` found the
// connection gone (its peer died: no channel left, the connection in error
// or its channel closing). Following the slot's owner such a request waits
// for the next owner as one whose connection failed in flight does; any
// other refusal ends the run.
bool PeerGoneOnSend(int code);
// Whether such a refusal, or a write's data finding no transport buffer
// (-11001), only says the client's transport has nothing free now (its
// buffers and requests are held by the calls in flight): the call waits for
// them and goes again, --timeout_ms at most, as a pushed-back write does.
bool StarvedOnSend(int code);
// The text of a data-door call's code: the transport's own for its codes
// (-1700 to -1759: a connection closed or in error, a full send queue ...),
// the catalogue's for the server's.
std::string DoorCodeText(int code);

// The run over the data door to o.data_server's `sub_queue`. A call the
// library fails (no connection, a broken one, a reply time-out) ends the
// run as in the RPC door; the write version is followed as there.
// --check_log over the data door: a worker per job, iodepth reads each, to
// the sub-queue of each logged block's slot.
CheckSummary CheckLogDataDoor(const Options& o, const std::map<int32_t, uint32_t>& sub_queues);

// With `owners` (--master without --server) each job finds the slot's
// owner, its sub-queue there and its data door, and follows the slot to
// the next owner (sub_queue is not used).
Summary RunDataLoad(const Options& o, uint32_t sub_queue, std::ostream* progress, VersionSource* versions = nullptr,
                    AckLog* log = nullptr, OwnerFollow* owners = nullptr);

}  // namespace zelbo::tolm::quarload
