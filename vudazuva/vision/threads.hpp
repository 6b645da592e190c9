#pragma once
// How many threads the analyses may use, found out by trying: a per-user thread limit
// (RLIMIT_NPROC) counts every thread of the user, and OpenCV's pool aborts the process when it
// cannot start one.

namespace vudazuva::vision {

// More workers than CenterNet at 384 x 384 keeps busy; larger pools only add start-up time.
inline constexpr int kMaxPool = 8;

// How many threads beside the calling one can be running at once, trying up to `wanted`.
int startableThreads(int wanted);

// Sizes OpenCV's pool for `spare` startable threads, keeping one in reserve for the face
// network's thread and one for a thread of the user's that starts meanwhile: with too few the
// pool is left out and everything runs on the calling thread.
void fitThreadPool(int spare);

}  // namespace vudazuva::vision
