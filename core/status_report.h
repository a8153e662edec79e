// The status report of all modules and plugins ("plugins.xml").
#ifndef CORE_STATUS_REPORT_H
#define CORE_STATUS_REPORT_H

#include "workers/plugin_info.h"

#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

namespace zq {
namespace core {

// Both append a copy of a fresh element as the last child of parent and
// return that copy, so later attributes land in the document.
TiXmlElement* AddModuleDetails(TiXmlElement& parent, int id, const char* name, const char* version);
TiXmlElement* AddPluginDetails(TiXmlElement& parent, int id, const char* fileName, int opened, int openCode);

// The whole report: the core's module with one plugin element per loaded
// plugin and per library that failed to load, then a module per such library.
void BuildStatusReport(TiXmlDocument& document, const std::string& coreFileName,
                       const std::vector<PLUGININFO>& plugins, const std::vector<std::string>& notLoaded);

}  // namespace core
}  // namespace zq

#endif
