// Formats are checked when the code compiles. format_compile_check compiles
// this file once per case: with no case it must compile (every call below
// in its right form), with FORMAT_CASE_<name> the one call of that case is
// wrong and the compiler must refuse it with the expected message
// (tests/base/CMakeLists.txt lists the cases).
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/verify.h"
#include "net/dhcp/logger.h"

namespace korvane {

std::string Check(int64_t n, int64_t total, const std::string& name, const base::Error& err, bool ok) {
  std::string out;
#if defined(FORMAT_CASE_fewer_arguments)
  out += base::Sprintf("layer {} of {}", n);
#elif defined(FORMAT_CASE_more_arguments)
  out += base::Sprintf("layer {} of {}", n, total, name);
#elif defined(FORMAT_CASE_indexed_field)
  out += base::Sprintf("layer {1} of {0}", total, n);
#elif defined(FORMAT_CASE_spec_not_taken)
  out += base::Sprintf("{:q} {:x}", name, name);
#elif defined(FORMAT_CASE_unknown_spec)
  out += base::Sprintf("{:q} {:>8}", name, n);
#elif defined(FORMAT_CASE_hex_list)
  out += base::Sprintf("{:x}", std::vector<int64_t>{n});
#elif defined(FORMAT_CASE_plus_without_records)
  out += base::Sprintf("{:+}", std::vector<std::string>{name});
#elif defined(FORMAT_CASE_format_not_literal)
  const std::string format = "layer {} of {}";
  out += base::Sprintf(format, n, total);
#else
  out += base::Sprintf("layer {} of {}", n, total);
  out += base::Sprintf("layer {{{}}} of {}", n, total);
  out += base::Sprintf("{:q} {:x}", name, n);
  out += base::Sprintf("{:q} {}", name, n);
  out += base::Sprintf("{}", std::vector<std::string>{name});
  out += base::Sprintf("{}", std::vector<int64_t>{n});
#endif

#if defined(FORMAT_CASE_errorf_missing_cause_field)
  base::Error e = base::Errorf("failed to fetch {}", name, base::Cause(err));
#elif defined(FORMAT_CASE_errorf_two_causes)
  base::Error e = base::Errorf("failed to fetch {}: {} ({})", name, base::Cause(err), base::Cause(err));
#elif defined(FORMAT_CASE_cause_outside_errorf)
  base::Error e = base::Wrapf(err, "failed to fetch {}: {}", name, base::Cause(err));
#else
  base::Error e = base::Errorf("failed to fetch {}: {} ({})", name, base::Cause(err), err);
  e = base::Wrapf(e, "failed to fetch {}: {}", name, err);
#endif
  out += e.Text();

#if defined(FORMAT_CASE_log_fewer_arguments)
  log::Infof("Pulled {} layers of {}", n);
#elif defined(FORMAT_CASE_dhcp_log_more_arguments)
  net::dhcp::dlog::Infof("lease of {}", name, n);
#elif defined(FORMAT_CASE_cond_fewer_arguments)
  verify::Cond(ok, "layer {} of {} is bad", n);
#else
  log::Infof("Pulled {} layers of {}", n, name);
  net::dhcp::dlog::Infof("lease of {} for {}", name, n);
  verify::Cond(ok, "layer {} of {} is bad", n, total);
#endif
  return out;
}

}  // namespace korvane
