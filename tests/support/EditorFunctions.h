#pragma once

// The editor's page functions in the order the controller binds them, and the names the page's
// stubs carry, for the tests that check the order.

#include <string>
#include <vector>

namespace editorfixtures
{

inline const std::vector<std::string> kEditorFunctionNames = {
    "getNqMeters",      "getNqInfo",        "setDrumType",       "setInstanceLabel",
    "setKeepDetection", "setSelectedLayer", "setCopySamples",    "learnStart",
    "learnStop",        "learnCancel",      "learnStatus",       "learnRelabel",
    "learnApply",       "learnForget",      "pickLayerSample",   "importLayerSample",
    "pickKit",          "saveKitAs",        "locateLayerSample", "clearLayerSample",
    "getResetValue",    "getPluginVersion", "openExternalUrl",   "getUiSize",
    "setUiScale",       "setWindowSize",    "forwardKeyToHost"};

// The function name of each stub script, "" for a script that is not a stub.
inline std::vector<std::string> stubFunctionNames(const std::vector<std::string>& scripts)
{
    const std::string head = "(function() { var name = '";
    std::vector<std::string> names;
    for (const std::string& script : scripts)
        names.push_back(script.rfind(head, 0) != 0
                            ? std::string()
                            : script.substr(head.size(),
                                            script.find('\'', head.size()) - head.size()));
    return names;
}

} // namespace editorfixtures
