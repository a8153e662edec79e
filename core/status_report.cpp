/*
 * Builds the plugins.xml document: a Kelm root holding one Modules element, which holds the core's
 * module and then one module for each library that failed to load. The core's module has a plugin
 * element for the core itself, for each loaded plugin and for each failed library.
 */
#include "core/status_report.h"

#include "scheduler/xml_files.h"
#include "core/version.h"

#include <tinyxml.h>

namespace zq {
namespace core {

namespace {

const int kNotLoadedOpenCode = 79;

}  // namespace

TiXmlElement* AddModuleDetails(TiXmlElement& parent, int id, const char* name, const char* version)
{
    TiXmlElement module("Module");
    module.SetAttribute("ID", id);
    module.SetAttribute("Name", name);
    module.SetAttribute("Version", version);
    return parent.InsertEndChild(module)->ToElement();
}

TiXmlElement* AddPluginDetails(TiXmlElement& parent, int id, const char* fileName, int opened, int openCode)
{
    TiXmlElement plugin("Plugin");
    plugin.SetAttribute("ID", id);
    plugin.SetAttribute("Filename", fileName);
    plugin.SetAttribute("Opened", opened);
    plugin.SetAttribute("OpenCode", openCode);
    return parent.InsertEndChild(plugin)->ToElement();
}

void BuildStatusReport(TiXmlDocument& document, const std::string& coreFileName,
                       const std::vector<PLUGININFO>& plugins, const std::vector<std::string>& notLoaded)
{
    document.InsertEndChild(TiXmlDeclaration());
    TiXmlElement root("Kelm");
    root.SetAttribute("Delta", 0);
    TiXmlElement* kelm = document.InsertEndChild(root)->ToElement();
    TiXmlElement* modules = kelm->InsertEndChild(TiXmlElement("Modules"))->ToElement();

    // The core lists itself as its first plugin, opened, with code 0.
    TiXmlElement* coreModule = AddModuleDetails(*modules, XmlInt(CORE_ID), "Core", zq::GetVersion());
    AddPluginDetails(*coreModule, XmlInt(CORE_ID), coreFileName.c_str(), 1, 0);
    for (const auto& plugin : plugins) {
        TiXmlElement* element =
            AddPluginDetails(*coreModule, XmlInt(plugin.info.id), plugin.fileName.c_str(), 1, plugin.openCode);
        element->SetAttribute("LoadTime", XmlInt(plugin.loadTime));
        element->SetAttribute("OpenTime", XmlInt(plugin.openTime));
    }
    // Failed libraries get the identifiers 1, 2 and so on in NotLoaded order, each under a module
    // of its own and under the core's module. With two failures the IDs are 1 and 2, each with
    // Opened set to 1 and kNotLoadedOpenCode as its code.
    for (size_t n = 0; n < notLoaded.size(); ++n) {
        const int id = static_cast<int>(n + 1);
        AddModuleDetails(*modules, id, notLoaded[n].c_str(), "not loaded");
        AddPluginDetails(*coreModule, id, notLoaded[n].c_str(), 1, kNotLoadedOpenCode);
    }
}

}  // namespace core
}  // namespace zq
