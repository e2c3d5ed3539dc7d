#include "capture/body_pass_link.h"

#include "capture/link_slot.h"

namespace sorvane::vr::body_ik {

namespace {

LinkSlot<BodyPassLink> slot;

}  // namespace

void RegisterBodyPassLink(const BodyPassLink& link) { slot.Set(link); }

BodyPassLink CurrentBodyPassLink() { return slot.Get(); }

}  // namespace sorvane::vr::body_ik
