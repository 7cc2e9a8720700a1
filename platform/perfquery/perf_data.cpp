/*
 * Turns counter paths into handles, samples a query's counters together and hands back raw or
 * calculated values. A path is parsed and matched to an object and a counter definition when it is
 * added, so later calls work from stored pointers and need no parsing. CollectQueryData refreshes
 * the shared snapshot once and shifts each live counter's current sample to the previous one; the
 * value readers only use those two samples and read no source themselves. The calls that touch
 * queries or the snapshot take mu_, and the helpers ending in Locked expect it to be held already.
 */
#include "platform/perfquery/perf_data.h"

#include "platform/perfquery/calculate.h"
#include "platform/perfquery/counter_path.h"

namespace vondle::perfquery {
namespace {

// A counter handle is the query id shifted left by 16 bits, with the counter's 1-based position in
// the low bits. The second counter of query 3 gets (3 << 16) | 2 = 196610.
constexpr uint64_t kCounterBits = 16;
constexpr uint64_t kMaxCounters = (1u << kCounterBits) - 1;

// A list given by the caller is used as it is, and statvfs_limit then has no effect here.
std::shared_ptr<procfs::DiskMounts> MountsFor(const PerfData::Options& o) {
  if (o.mounts) return o.mounts;
  procfs::DiskMounts::Options m;
  m.roots = o.roots;
  m.os = o.os;
  m.clock = o.clock;
  m.statvfs_limit = o.statvfs_limit;
  m.reuse_ms = o.reuse_ms;
  return std::make_shared<procfs::DiskMounts>(std::move(m));
}

}  // namespace

// Members are initialised in the order the header declares them: options_ before mounts_, and both
// before snapshot_. Moving a declaration would make an initialiser read a member that is not yet
// built.
PerfData::PerfData(Options options)
    : options_(std::move(options)),
      mounts_(MountsFor(options_)),
      snapshot_(Snapshot::Options{options_.roots, options_.os, options_.clock, mounts_,
                                  options_.reuse_ms}) {
  procfs::UnameInfo u;
  // When the name cannot be read, host_name_ stays empty and only "localhost" or no machine at all
  // counts as local.
  if (options_.os->Uname(u)) host_name_ = u.nodename;
}

bool PerfData::MachineIsLocal(std::string_view machine) const {
  return machine.empty() || EqualsFold(machine, "localhost") ||
         (!host_name_.empty() && EqualsFold(machine, host_name_));
}

// Checks machine, object and counter in that order and leaves the pointers it did not reach null.
// The instance is not checked, so a counter may be added before its instance exists.
uint32_t PerfData::ResolveLocked(std::string_view path, CounterPath& parsed,
                                 const ObjectDef*& object, const CounterDef*& counter) const {
  object = nullptr;
  counter = nullptr;
  if (const uint32_t st = ParseCounterPath(path, parsed); st != PDH_CSTATUS_VALID_DATA) return st;
  if (!MachineIsLocal(parsed.machine)) return PDH_CSTATUS_NO_OBJECT;
  object = FindObject(parsed.object);
  if (object == nullptr) return PDH_CSTATUS_NO_OBJECT;
  counter = FindCounter(*object, parsed.counter);
  if (counter == nullptr) return PDH_CSTATUS_NO_COUNTER;
  return PDH_CSTATUS_VALID_DATA;
}

uint32_t PerfData::OpenQuery(uint64_t user_data, QueryHandle* query) {
  if (query == nullptr) return PDH_INVALID_ARGUMENT;
  std::lock_guard lock(mu_);
  // Ids start at 1 and are not reused, so 0 never names a query and the handle of a closed query
  // cannot reach a later one.
  const uint64_t id = next_query_++;
  auto q = std::make_unique<Query>();
  q->user_data = user_data;
  queries_.emplace(id, std::move(q));
  *query = id;
  return PDH_CSTATUS_VALID_DATA;
}

uint32_t PerfData::AddCounter(QueryHandle query, std::string_view path, uint64_t user_data,
                              CounterHandle* counter) {
  // No lock is taken here: AddEnglishCounter locks mu_, which is not recursive.
  return AddEnglishCounter(query, path, user_data, counter);
}

uint32_t PerfData::AddEnglishCounter(QueryHandle query, std::string_view path, uint64_t user_data,
                                     CounterHandle* counter) {
  if (counter == nullptr) return PDH_INVALID_ARGUMENT;
  std::lock_guard lock(mu_);
  auto it = queries_.find(query);
  if (it == queries_.end()) return PDH_INVALID_HANDLE;
  CounterPath parsed;
  const ObjectDef* object;
  const CounterDef* def;
  if (const uint32_t st = ResolveLocked(path, parsed, object, def); st != PDH_CSTATUS_VALID_DATA) {
    return st;
  }
  Query& q = *it->second;
  // Removed counters keep their slots, so they count towards this limit of 65535 too.
  if (q.counters.size() >= kMaxCounters) return PDH_INVALID_ARGUMENT;
  // Growing the vector can move its counters, which is why handles carry a position and not an
  // address.
  Counter& c = q.counters.emplace_back();
  c.object = object;
  c.def = def;
  c.instance.assign(parsed.instance);
  c.has_instance = parsed.has_instance;
  c.user_data = user_data;
  *counter = (query << kCounterBits) | q.counters.size();
  return PDH_CSTATUS_VALID_DATA;
}

// Splits the handle again: 196610 gives query 3 and index 2, which is counters[1]. The pointer
// holds only while mu_ is held and no counter is added to the query.
PerfData::Counter* PerfData::FindCounterLocked(CounterHandle handle) {
  auto it = queries_.find(handle >> kCounterBits);
  if (it == queries_.end()) return nullptr;
  const uint64_t index = handle & kMaxCounters;
  if (index == 0 || index > it->second->counters.size()) return nullptr;
  Counter& c = it->second->counters[index - 1];
  return c.removed ? nullptr : &c;
}

uint32_t PerfData::RemoveCounter(CounterHandle counter) {
  std::lock_guard lock(mu_);
  Counter* c = FindCounterLocked(counter);
  if (c == nullptr) return PDH_INVALID_HANDLE;
  // Only marked, since erasing the element would shift the later ones and make their handles name
  // the wrong counters.
  c->removed = true;
  return PDH_CSTATUS_VALID_DATA;
}

// Works in two passes: the first gathers what all live counters need, the second samples them
// after a single refresh.
uint32_t PerfData::CollectQueryData(QueryHandle query) {
  std::lock_guard lock(mu_);
  auto it = queries_.find(query);
  if (it == queries_.end()) return PDH_INVALID_HANDLE;
  Query& q = *it->second;
  uint32_t sources = 0, files = 0;
  size_t live = 0;
  // Only "_Total" needs every process; other instances read their own files.
  bool all_processes = false;
  processes_.clear();
  for (const Counter& c : q.counters) {
    if (c.removed) continue;
    sources |= c.def->sources;
    files |= c.def->pid_files;
    ++live;
    if (c.object->id == ObjectId::kProcess && c.has_instance) {
      if (EqualsFold(c.instance, kTotal)) {
        all_processes = true;
      } else {
        // The views point into the counters' own instance strings. They stay valid through Refresh
        // because the lock keeps counters from being added or destroyed, and the list is cleared
        // before its next use.
        processes_.push_back(c.instance);
      }
    }
  }
  if (live == 0) return PDH_NO_DATA;
  snapshot_.Refresh(sources, files, processes_, all_processes);
  for (Counter& c : q.counters) {
    if (c.removed) continue;
    // The shift must come before Sample overwrites cur. After a counter's first collect has_prev
    // is still false; from its second on, both samples are there, even if the query was collected
    // before the counter was added.
    c.prev = c.cur;
    c.has_prev = c.has_cur;
    snapshot_.Sample(*c.object, *c.def, c.instance, c.has_instance, c.cur);
    c.has_cur = true;
  }
  return PDH_CSTATUS_VALID_DATA;
}

uint32_t PerfData::GetRawCounterValue(CounterHandle counter, uint32_t* type,
                                      PDH_RAW_COUNTER* value) {
  if (value == nullptr) return PDH_INVALID_ARGUMENT;
  std::lock_guard lock(mu_);
  Counter* c = FindCounterLocked(counter);
  if (c == nullptr) return PDH_INVALID_HANDLE;
  if (type != nullptr) *type = static_cast<uint32_t>(c->def->type);
  // Before the first collect the call itself succeeds and only the value's CStatus tells that
  // there is no sample; the formatted read returns PDH_INVALID_DATA as well.
  if (!c->has_cur) {
    *value = PDH_RAW_COUNTER{};
    value->CStatus = PDH_CSTATUS_INVALID_DATA;
  } else {
    *value = c->cur;
  }
  return PDH_CSTATUS_VALID_DATA;
}

uint32_t PerfData::GetFormattedCounterValue(CounterHandle counter, uint32_t format, uint32_t* type,
                                            PDH_FMT_COUNTERVALUE* value) {
  if (value == nullptr) return PDH_INVALID_ARGUMENT;
  std::lock_guard lock(mu_);
  Counter* c = FindCounterLocked(counter);
  if (c == nullptr) return PDH_INVALID_HANDLE;
  if (type != nullptr) *type = static_cast<uint32_t>(c->def->type);
  if (!c->has_cur) {
    *value = PDH_FMT_COUNTERVALUE{};
    value->CStatus = PDH_CSTATUS_INVALID_DATA;
    return PDH_INVALID_DATA;
  }
  // A null older sample tells Calculate that only one collect has been made.
  return Calculate(c->def->type, c->def->scale, format, &c->cur, c->has_prev ? &c->prev : nullptr,
                   *value);
}

uint32_t PerfData::CalculateCounterFromRawValue(CounterHandle counter, uint32_t format,
                                                const PDH_RAW_COUNTER* raw1,
                                                const PDH_RAW_COUNTER* raw2,
                                                PDH_FMT_COUNTERVALUE* value) {
  if (value == nullptr) return PDH_INVALID_ARGUMENT;
  CounterType type;
  double scale;
  {
    // The lock covers only the copying of type and scale; the calculation uses the caller's
    // samples and no shared state.
    std::lock_guard lock(mu_);
    Counter* c = FindCounterLocked(counter);
    if (c == nullptr) return PDH_INVALID_HANDLE;
    type = c->def->type;
    scale = c->def->scale;
  }
  return Calculate(type, scale, format, raw1, raw2, *value);
}

uint32_t PerfData::CloseQuery(QueryHandle query) {
  std::lock_guard lock(mu_);
  // Erasing the query destroys its counters as well, so their handles give PDH_INVALID_HANDLE from
  // then on.
  return queries_.erase(query) != 0 ? PDH_CSTATUS_VALID_DATA : PDH_INVALID_HANDLE;
}

uint32_t PerfData::ValidatePath(std::string_view path) {
  std::lock_guard lock(mu_);
  CounterPath parsed;
  const ObjectDef* object;
  const CounterDef* def;
  if (const uint32_t st = ResolveLocked(path, parsed, object, def); st != PDH_CSTATUS_VALID_DATA) {
    return st;
  }
  // Fails both ways: an instance given for an object without instances, or none given for an
  // object that has them.
  if (object->has_instances != parsed.has_instance) return PDH_CSTATUS_NO_INSTANCE;
  if (!object->has_instances) return PDH_CSTATUS_VALID_DATA;
  snapshot_.Refresh(object->instance_src, 0);
  snapshot_.Instances(*object, instances_);
  for (const std::string& name : instances_) {
    if (EqualsFold(name, parsed.instance)) return PDH_CSTATUS_VALID_DATA;
  }
  return PDH_CSTATUS_NO_INSTANCE;
}

uint32_t PerfData::ExpandWildCardPath(std::string_view path, char16_t* buffer, uint32_t* length,
                                      uint32_t /*flags*/) {
  if (length == nullptr) return PDH_INVALID_ARGUMENT;
  std::lock_guard lock(mu_);
  CounterPath parsed;
  // ResolveLocked does not fit here, as it settles on one counter while this counter part is a
  // pattern that may match several. The object part is looked up by name, not as a pattern.
  if (const uint32_t st = ParseCounterPath(path, parsed); st != PDH_CSTATUS_VALID_DATA) return st;
  if (!MachineIsLocal(parsed.machine)) return PDH_CSTATUS_NO_OBJECT;
  const ObjectDef* object = FindObject(parsed.object);
  if (object == nullptr) return PDH_CSTATUS_NO_OBJECT;
  std::vector<const CounterDef*> counters;
  for (const CounterDef& c : object->counters) {
    if (GlobMatchFold(parsed.counter, c.name)) counters.push_back(&c);
  }
  if (counters.empty()) return PDH_CSTATUS_NO_COUNTER;
  if (object->has_instances != parsed.has_instance) return PDH_CSTATUS_NO_INSTANCE;
  std::vector<std::string> matched;
  if (object->has_instances) {
    snapshot_.Refresh(object->instance_src, 0);
    snapshot_.Instances(*object, instances_);
    for (const std::string& name : instances_) {
      if (GlobMatchFold(parsed.instance, name)) matched.push_back(name);
    }
    if (matched.empty()) return PDH_CSTATUS_NO_INSTANCE;
  } else {
    // One empty name lets the loop below run once per counter for an object without instances.
    matched.emplace_back();
  }
  std::u16string out;
  std::string one;
  // Paths are grouped by instance: two instances and three counters give six paths, the first
  // three for the first instance.
  for (const std::string& instance : matched) {
    for (const CounterDef* c : counters) {
      one.clear();
      // The prefix is repeated as the caller wrote it, and left out when the path had none.
      if (!parsed.machine.empty()) {
        one.append("\\\\");
        one.append(parsed.machine);
      }
      one.push_back('\\');
      one.append(object->name);
      if (object->has_instances) {
        one.push_back('(');
        one.append(instance);
        one.push_back(')');
      }
      one.push_back('\\');
      one.append(c->name);
      AppendUtf16(one, out);
      out.push_back(u'\0');
    }
  }
  // The closing NUL counts in the length: "\Memory\Available Bytes" alone is 23 units, its own NUL
  // and this one make 25.
  out.push_back(u'\0');
  const auto needed = static_cast<uint32_t>(out.size());
  // The buffer is left untouched when it is too short. Instances are listed anew on each call, so
  // a buffer sized by an earlier call can be too short again if more have appeared.
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return PDH_MORE_DATA;
  }
  std::copy(out.begin(), out.end(), buffer);
  *length = needed;
  return PDH_CSTATUS_VALID_DATA;
}

uint64_t PerfData::SourceReads() const {
  // Collects change the counts under mu_, so even this read takes it.
  std::lock_guard lock(mu_);
  return snapshot_.reads();
}

uint64_t PerfData::ProcessReads() const {
  std::lock_guard lock(mu_);
  return snapshot_.pid_reads();
}

}  // namespace vondle::perfquery
