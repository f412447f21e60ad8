// WFI and WFE. Unicorn ends a run at WFI with the PC after it and reports WFE as an invalid
// instruction with the PC after it; the core then sleeps here. No instruction runs: time jumps
// from one model event to the next until an exception is pending that would be taken were
// PRIMASK clear (WFI and WFE), or the event register is set (WFE). The sleep outlasts the end of
// run_until: the next run sleeps on.
#include <algorithm>

#include "core/cortex_m.h"
#include "regs/core.h"

namespace emu {

using namespace regs::core;

bool CortexM::wakes() {
  if (wfe_ && event_register_) {
    return true;
  }
  uint32_t prio = 0;
  const unsigned exc = control_.pending(&prio);
  if (exc == 0) {
    return false;
  }
  if (exc == kExcNmi || active_exc_ != 0) {
    return true;
  }
  // BASEPRI holds back a wake-up as it holds back the exception; PRIMASK does not.
  const uint32_t level = raw_reg(UC_ARM_REG_BASEPRI) & BASEPRI_MASK;
  const uint32_t group_mask = (BASEPRI_MASK << (control_.prigroup() + 1U)) & BASEPRI_MASK;
  return level == 0 || (prio & group_mask) < (level & group_mask);
}

void CortexM::sleep(uint32_t at) {
  if (!asleep_) {
    if (wfe_ && event_register_) {
      event_register_ = false;  // WFE with the event already set: it only clears it
      return;
    }
    asleep_ = true;
    sleep_at_ = at;
    // The profile counts a wait that wakes, finds it must wait on and sleeps again at the same
    // instruction as polling, as it counts a loop that spins.
    if (profile_ && active_exc_ == 0 && at == last_sleep_at_) {
      profile_->proven(ctx_.pc, last_sleep_seq_, false);
    }
    last_sleep_at_ = at;
    last_sleep_seq_ = seq_;
    if (opt_.warp && !wfe_) {
      warp();
    }
  }
  for (;;) {
    if (ctx_.events_dirty || ctx_.now >= next_event_) {
      process_events();
    }
    if (ctx_.stop) {
      finish();
      return;
    }
    if (wakes()) {
      asleep_ = false;
      event_register_ = false;
      return;
    }
    if (ctx_.now >= end_time_ || stop_requested()) {
      finish();  // still asleep: the next run sleeps on
      return;
    }
    if (next_event_ == kNever) {
      ctx_.pc = sleep_at_;
      fault(FaultKind::hang, sleep_at_,
            std::string(wfe_ ? "WFE" : "WFI") +
                " with nothing to wake the core: no exception pending and no event to come "
                "(is SysTick armed?), so it sleeps for ever");
      finish();
      return;
    }
    const Time target = std::min(next_event_, end_time_);
    stats_.slept += target - ctx_.now;
    ctx_.now = target;
  }
}

}  // namespace emu
