// Read sections of the shadow model: a thread inside one may use objects it
// found by plain pointer, because whatever the model lets go of meanwhile is
// released only after every section that could have seen it has ended.
#pragma once

#include <memory>

namespace zuv::vulkan::epoch {

// Entering and leaving write only the calling thread's own slot (one cache
// line per thread), so readers on different threads never share a written
// line. Sections nest; only the outermost one marks the slot. A thread's
// sections hold from its first call to its last: those made after its own
// state is gone (thread-exit destructors and callbacks that run after it)
// take a free slot for the outermost section and give it back at its end.
void Enter() noexcept;
void Exit() noexcept;
bool Inside() noexcept;

// Drops an owner that the model let go of (an unregistered object, a cleared
// map, a replaced table, a replaced name). When no other thread is inside a
// read section, and none has been entering sections lately (none ended one over
// this thread's last few calls), it is released at once outside a section, or
// at the end of this thread's outermost section. Otherwise this thread keeps
// it, and releases it once every section that began before this call has ended:
// it looks again (at one other thread's slot) at its retirements and section
// ends, at every few of them while that thread is busy, and scans every
// thread's slot once per batch of retirements or exits, so that what it keeps
// stays bounded while other threads are always inside sections. What a thread
// keeps stays reachable from every thread: a scan releases what idle threads
// keep, ReleaseUnseen releases what anyone keeps, and a thread that exits hands
// what it still keeps to the next thread that reclaims. The release, and every
// destructor it runs, happens on whichever thread finds it safe.
void Retire(std::shared_ptr<const void> owner);

// Releases whatever any thread keeps that no open section can see (a scan of
// every slot, whatever other threads do or leave undone), so that a reader
// that comes next finds the model as if each retirement had been released at
// once; nothing when the calling thread is inside a section.
void ReleaseUnseen();

}  // namespace zuv::vulkan::epoch
