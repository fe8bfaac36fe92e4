#include "api/limits.h"

#include <algorithm>

#include "base/strings.h"

namespace korvane::api {

namespace {

// The lane a setting "<lane>.<key>" names, and the key; no lane when the
// name does not start with one of out's lanes and a dot.
Lane* LaneSetting(std::string_view name, Limits& out, std::string_view& key) {
  auto lane = std::find_if(out.Lanes.begin(), out.Lanes.end(), [&](const Lane& ln) {
    return name.size() > ln.Name.size() + 1 && name.substr(0, ln.Name.size()) == ln.Name &&
           name[ln.Name.size()] == '.';
  });
  if (lane == out.Lanes.end()) return nullptr;
  key = name.substr(lane->Name.size() + 1);
  return &*lane;
}

// Sets the value v of the setting name in out; false for an unknown name or
// a value the name does not take.
bool SetLimit(std::string_view name, uint64_t v, Limits& out) {
  auto ms = std::chrono::milliseconds(static_cast<int64_t>(v));
  std::string_view laneKey;
  Lane* lane = LaneSetting(name, out, laneKey);
  if (name == "headerTimeout") out.HeaderTimeout = ms;
  else if (name == "bodyTimeout") out.BodyTimeout = ms;
  else if (name == "idleTimeout") out.IdleTimeout = ms;
  else if (name == "writeTimeout") out.WriteTimeout = ms;
  else if (name == "stopGrace") out.StopGrace = ms;
  else if (name == "maxHeaderBytes") out.MaxHeaderBytes = static_cast<size_t>(v);
  else if (name == "maxBodyBytes") out.MaxBodyBytes = v;
  else if (name == "maxConns" && v > 0) out.MaxConns = static_cast<size_t>(v);
  else if (name == "maxBufferedBytes" && v > 0) out.MaxBufferedBytes = static_cast<size_t>(v);
  else if (lane && laneKey == "workers" && v > 0) lane->Workers = static_cast<size_t>(v);
  else if (lane && laneKey == "queue") lane->Queue = static_cast<size_t>(v);
  else return false;
  return true;
}

}  // namespace

base::Error ParseLimits(std::string_view text, Limits& l) {
  Limits out = l;
  base::Error err = base::ForEachSetting(text, "limit", [&](const base::Setting& s) -> base::Error {
    uint64_t v = 0;
    if (!base::ParseDecimal(s.Value, uint64_t{1} << 40, v))
      return base::Errorf("limit {:q}: bad number", std::string(s.Item));
    if (!SetLimit(s.Name, v, out)) return base::Errorf("limit {:q}: unknown name or value", std::string(s.Item));
    return base::Error();
  });
  if (err) return err;
  l = out;
  return base::Error();
}

}  // namespace korvane::api
