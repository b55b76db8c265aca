// The guest contracts whose breach stops the process: one row per case, shared by the guest that
// breaks them (tests/fuzz/contract_guest.cpp) and the test that runs it and reads the report.
#pragma once

#include <string.h>

struct ContractCase {
  const char* name;
  // The panic message, the text between "Runtime panic: " and the location, as an ECMAScript
  // regular expression; ${key} stands for the value that the guest's call line gave as key=value.
  const char* panic;
  bool display; // the case needs a window, so a display
};

// The condition texts are those of the code that makes the check.
inline constexpr ContractCase kContractCases[] = {
    {"invalid_handle", R"(Attempt to use invalid handle ${handle})", false},
    {"closed_handle", R"(Attempt to use closed handle ${handle})", false},
    {"wrong_type", R"(unsupported operation ${op} on ${type})", false},
    {"clock_info_too_small",
     R"(Expect assertion failed: info too small \(GuestValueSize\(infoValue\) >= )"
     R"(sizeof\(ZVSysClockInfo\)\))",
     false},
    {"channel_entry_size",
     R"(Expect assertion failed: ${given} == ${entry} \(elemSize == entrySize\))", false},
    {"thread_start_null_transfers",
     R"(Expect assertion failed: !GuestPtrIsNull\(config->transferHandles\))", false},
    {"thread_start_invalid_transfer", R"(Attempt to use invalid handle ${bad})", false},
    {"thread_start_closed_transfer", R"(Attempt to use closed handle ${bad})", false},
    {"thread_write_invalid_id", R"(Attempt to use invalid handle ${bad})", false},
    {"thread_write_closed_id", R"(Attempt to use closed handle ${bad})", false},
    {"event_poll_null_buffer", R"(Expect assertion failed: GuestValueIsNull\(events\) == false)",
     false},
    {"user_signals_unobservable", R"(Expect assertion failed: SysObjectIsObservable\(object\))",
     false},
    {"handle_list_capacity",
     R"(Expect assertion failed: count too large \(handles\.count <= \(u32\)I32_MAX\))", false},
    {"second_thread_entry", R"(Expect assertion failed: gSysThreadCurrent == NULL)", false},
    {"textplan_layout_flags",
     R"(Expect assertion failed: Undefined bits passed to a ZVTextPlanLayoutFlags parameter\. )"
     R"(\(!\(\(flags\) & ~\(0 \| ZVTextPlanLayout_PREFORMATTED \| ZVTextPlanLayout_ONE_LINE \| )"
     R"(ZVTextPlanLayout_ALWAYS_SET_HEIGHT \| ZVTextPlanLayout_REPLACE_WITH_BULLETS\)\)\))",
     true},
    {"textplan_before_layout",
     R"(Expect assertion failed: Call ZVTextPlanLayout first\. \((plan|textPlan)->layoutDone\))",
     true},
    {"textplan_selection_size",
     R"(Expect assertion failed: unexpected selection size )"
     R"(\(GuestValueSize\(sel\) == sizeof\(ZVSysTextplanSelection\)\))",
     true},
};

// The case of the name, or null.
inline const ContractCase* ContractCaseNamed(const char* name) {
  for (const ContractCase& c : kContractCases)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}
