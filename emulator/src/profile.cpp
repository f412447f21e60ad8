// The instruction profile: each executed block is journalled with its function and instruction
// count; a proof of the idle detector names the loop's blocks, and each iteration of that loop
// that ran only those becomes polling; entries leave the journal into the per-function totals
// once they are old or the run ends.
#include "profile.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace emu {

namespace {

// A function's name without its parameter list and anonymous namespaces, for the table.
std::string short_name(std::string name) {
  const std::string anon = "(anonymous namespace)::";
  for (size_t at = name.find(anon); at != std::string::npos; at = name.find(anon)) {
    name.erase(at, anon.size());
  }
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      depth += name[i] == ')' ? 1 : name[i] == '(' ? -1 : 0;
      if (depth == 0) {
        name.erase(i);
        break;
      }
    }
  }
  return name;
}

}  // namespace

Profile::Profile(const ElfImage &image) {
  names_.emplace_back("(outside every function)");
  for (const Symbol &s : image.symbols) {
    if (!s.function) {
      continue;
    }
    // Symbols come sorted by address; a second name at the same address is an alias.
    if (!starts_.empty() && starts_.back() == s.address) {
      continue;
    }
    starts_.push_back(s.address);
    ends_.push_back(s.address + std::max<uint32_t>(s.size, 2U));
    names_.push_back(short_name(s.name));
  }
  polling_.assign(names_.size(), 0);
  work_.assign(names_.size(), 0);
  journal_.reserve(kJournal);
}

uint32_t Profile::function_of(uint32_t address, uint32_t &cache) const {
  if (cache != kUnresolved) {
    return cache - 1U;
  }
  uint32_t index = 0;
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), address);
  if (it != starts_.begin()) {
    const auto i = static_cast<size_t>(it - starts_.begin()) - 1U;
    if (address < ends_[i]) {
      index = static_cast<uint32_t>(i + 1U);
    }
  }
  cache = index + 1U;
  return index;
}

void Profile::executed(uint64_t seq, uint32_t address, uint32_t function, uint32_t instructions,
                       bool in_handler) {
  if (journal_.size() == kJournal) {
    flush(kJournal / 2U);
  }
  journal_.push_back(Entry{seq, address, function, instructions, in_handler, false});
  if (is_visit(journal_.back())) {
    classify(journal_.size() - 1U);
  }
}

void Profile::proven(uint32_t head, uint64_t since, bool in_handler) {
  if (head != head_ || in_handler != head_in_handler_) {
    head_ = head;
    head_in_handler_ = in_handler;
    body_.clear();
  }
  // The blocks the proven iterations ran (the visit itself is not journalled yet).
  body_.push_back(head);
  for (size_t i = journal_.size(); i-- > 0 && journal_[i].seq >= since;) {
    if (journal_[i].in_handler == in_handler && body_.size() < kBodyMax) {
      body_.push_back(journal_[i].address);
    }
  }
  std::sort(body_.begin(), body_.end());
  body_.erase(std::unique(body_.begin(), body_.end()), body_.end());
  // The iterations before, back to the first that ran anything else.
  size_t end = journal_.size();
  while (end-- > 0 && !is_visit(journal_[end])) {
  }
  while (end != kNone) {
    end = classify(end);
  }
}

size_t Profile::classify(size_t end) {
  size_t start = end;
  while (start-- > 0) {
    const Entry &e = journal_[start];
    if (is_visit(e)) {
      break;
    }
    if (e.in_handler != head_in_handler_ && !head_in_handler_) {
      continue;  // an interrupt taken in the loop
    }
    if (!std::binary_search(body_.begin(), body_.end(), e.address)) {
      return kNone;
    }
  }
  if (start == kNone || journal_[start].polling) {
    return kNone;
  }
  for (size_t i = start; i < end; ++i) {
    journal_[i].polling = true;
  }
  return start;
}

void Profile::flush(size_t count) {
  count = std::min(count, journal_.size());
  for (size_t i = 0; i < count; ++i) {
    const Entry &e = journal_[i];
    (e.polling ? polling_ : work_)[e.function] += e.instructions;
  }
  journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<Profile::Row> Profile::rows() {
  flush(journal_.size());
  std::vector<Row> out;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (polling_[i] + work_[i] != 0) {
      out.push_back(Row{names_[i], polling_[i], work_[i]});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Row &a, const Row &b) { return a.total() > b.total(); });
  return out;
}

std::string Profile::report(uint64_t reports, size_t top) {
  const std::vector<Row> all = rows();
  Row sum{"total", 0, 0};
  for (const Row &r : all) {
    sum.polling += r.polling;
    sum.work += r.work;
  }
  std::string s;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "profile: %" PRIu64 " instructions, %" PRIu64
                " reports (texts ending in an empty CR LF line)\n",
                sum.total(), reports);
  s += buf;
  if (reports > 0) {
    std::snprintf(buf, sizeof buf,
                  "  per report cycle: %" PRIu64 " instructions, %" PRIu64 " polling, %" PRIu64
                  " work\n",
                  sum.total() / reports, sum.polling / reports, sum.work / reports);
    s += buf;
  }
  s += "  polling: loop iterations that ran only blocks of iterations the idle detector proved\n"
       "  to change nothing (interrupts taken meanwhile included); work: the rest\n";
  std::snprintf(buf, sizeof buf, "  %-40s %14s %14s %14s %6s\n", "function", "instructions",
                "polling", "work", "share");
  s += buf;
  const auto line = [&](const Row &r) {
    const double share =
        sum.total() > 0 ? 100.0 * static_cast<double>(r.total()) / static_cast<double>(sum.total())
                        : 0.0;
    std::snprintf(buf, sizeof buf, "  %-40.40s %14" PRIu64 " %14" PRIu64 " %14" PRIu64 " %5.1f%%\n",
                  r.name.c_str(), r.total(), r.polling, r.work, share);
    s += buf;
  };
  Row other{"", 0, 0};
  for (size_t i = 0; i < all.size(); ++i) {
    if (i < top) {
      line(all[i]);
    } else {
      other.polling += all[i].polling;
      other.work += all[i].work;
    }
  }
  if (all.size() > top) {
    other.name = "other (" + std::to_string(all.size() - top) + " functions)";
    line(other);
  }
  line(sum);
  return s;
}

}  // namespace emu
