// Read sections of the shadow model: a thread inside one may use objects it
// found by plain pointer, because whatever the model lets go of meanwhile is
// released only after every section that could have seen it has ended.
#pragma once

#include <memory>

namespace zuv::vulkan::epoch {

// Entering and leaving write only the calling thread's own slot (one cache
// line per thread), so readers on different threads never share a written
// line. Sections nest; only the outermost one marks the slot.
void Enter() noexcept;
void Exit() noexcept;
bool Inside() noexcept;

// Drops an owner that the model let go of (an unregistered object, a cleared
// map, a replaced table, a replaced name). It is released at once when no
// thread is inside a read section; otherwise this thread keeps it and
// releases it when one of its own sections ends (or, outside sections, at a
// later retirement) once every section that began before this call has ended.
// A thread that exits hands what it still keeps to the next thread that
// leaves a section. The release, and every destructor it runs, happens on
// whichever thread finds it safe.
void Retire(std::shared_ptr<const void> owner);

// Releases what this thread keeps that no section can see any more.
void ReclaimOwn();

}  // namespace zuv::vulkan::epoch
