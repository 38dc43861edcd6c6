// Placeholder definitions until configuration and status land.
#include "core/dvrcore.h"

void dvrcore::ReadConfiguration() {}
void dvrcore::ApplyConfigurationUpdate(const std::string&) {}
void dvrcore::WriteStatus() {}
void dvrcore::SendDocument(const TiXmlDocument&, uint64_t) {}
void dvrcore::ReportThrottling() {}
