// A program with the DHCP log's flags: parses its arguments like the service
// and writes one info and one error line through the DHCP log.
//   log_helper [flags]          lines "hello info 1" and "hello error 2"
//   LOG_HELPER_LINES=1          prints the source lines of the two calls instead
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"
#include "net/dhcp/logger.h"

int main(int argc, char** argv) {
  using namespace korvane;
  base::FlagSet fs("log_helper", base::FlagErrorHandling::Exit);
  net::dhcp::RegisterLogFlags(fs);
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  int infoLine = __LINE__ + 2;
  if (!std::getenv("LOG_HELPER_LINES")) {
    net::dhcp::dlog::Infof("hello info {}", 1);
    net::dhcp::dlog::Errorf("hello error {}", 2);
    net::dhcp::FlushLogs();
    return 0;
  }
  std::printf("%d %d\n", infoLine, infoLine + 1);
  return 0;
}
