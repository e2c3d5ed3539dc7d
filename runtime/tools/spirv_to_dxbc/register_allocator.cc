#include "spirv_to_dxbc/register_allocator.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace qel::tools::spirv_to_dxbc {

RegisterAllocation AllocateRegisters(const std::vector<Step>& steps,
                                     const std::vector<StepValues>& values,
                                     const std::function<uint32_t(uint32_t id)>& slots) {
  // Live ranges [first, last] in step positions. An ordered map keeps the
  // result independent of hashing.
  std::map<uint32_t, std::pair<size_t, size_t>> ranges;
  for (size_t i = 0; i < values.size(); ++i) {
    for (const std::vector<uint32_t>* ids : {&values[i].defs, &values[i].uses}) {
      for (uint32_t id : *ids) {
        auto [it, inserted] = ranges.try_emplace(id, i, i);
        if (!inserted) {
          it->second.first = std::min(it->second.first, i);
          it->second.second = std::max(it->second.second, i);
        }
      }
    }
  }

  // A value live at a loop's start and read inside it is read again by the
  // next iteration: it lives to the loop's end. Extending to an inner loop's
  // end can make a value reach into an outer loop, so repeat until nothing
  // changes.
  std::vector<std::pair<size_t, size_t>> loops;
  std::vector<size_t> open;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == StepKind::kLoop) open.push_back(i);
    if (steps[i].kind == StepKind::kEndLoop && !open.empty()) {
      loops.emplace_back(open.back(), i);
      open.pop_back();
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [id, range] : ranges) {
      for (const auto& [start, end] : loops) {
        if (range.first < start && range.second > start && range.second < end) {
          range.second = end;
          changed = true;
        }
      }
    }
  }

  std::vector<std::pair<std::pair<size_t, size_t>, uint32_t>> order;
  order.reserve(ranges.size());
  for (const auto& [id, range] : ranges) order.push_back({range, id});
  std::sort(order.begin(), order.end());

  RegisterAllocation allocation;
  std::set<uint32_t> free_registers;
  // (last step, id) of the values holding registers.
  std::set<std::pair<size_t, uint32_t>> active;
  for (const auto& [range, id] : order) {
    while (!active.empty() && active.begin()->first < range.first) {
      for (uint32_t reg : allocation.registers[active.begin()->second]) {
        free_registers.insert(reg);
      }
      active.erase(active.begin());
    }
    std::vector<uint32_t>& registers = allocation.registers[id];
    uint32_t count = slots(id);
    for (uint32_t i = 0; i < count; ++i) {
      if (!free_registers.empty()) {
        registers.push_back(*free_registers.begin());
        free_registers.erase(free_registers.begin());
      } else {
        registers.push_back(allocation.count++);
      }
    }
    active.insert({range.second, id});
  }
  return allocation;
}

}  // namespace qel::tools::spirv_to_dxbc
