#include "caps/cdp/guard_tables.h"

#include <algorithm>

namespace zelk::caps::cdp {
namespace {

constexpr std::string_view kSessionWide[] = {
    "Network.setExtraHTTPHeaders",      "Network.setUserAgentOverride",
    "Emulation.setUserAgentOverride",   "Emulation.setLocaleOverride",
    "Emulation.setTimezoneOverride",    "Network.setCacheDisabled",
    "Network.emulateNetworkConditions", "Network.emulateNetworkConditionsByRule",
    "Network.overrideNetworkState",     "Network.setBlockedURLs"};

constexpr std::string_view kLaterDocuments[] = {"Page.addScriptToEvaluateOnNewDocument",
                                                "Page.addScriptToEvaluateOnLoad", "Runtime.addBinding",
                                                "Page.setBypassCSP"};

constexpr std::string_view kContinuations[] = {"Fetch.continueRequest",  "Fetch.continueResponse",
                                               "Fetch.failRequest",      "Fetch.fulfillRequest",
                                               "Fetch.continueWithAuth", "Network.continueInterceptedRequest"};

constexpr std::string_view kNavigation[] = {"Page.navigate",
                                            "Page.reload",
                                            "Page.stopLoading",
                                            "Page.close",
                                            "Page.bringToFront",
                                            "Page.navigateToHistoryEntry",
                                            "Page.getNavigationHistory",
                                            "Page.resetNavigationHistory",
                                            "Page.getFrameTree",
                                            "Page.setLifecycleEventsEnabled",
                                            "Page.removeScriptToEvaluateOnNewDocument",
                                            "Runtime.runIfWaitingForDebugger",
                                            "Target.setAutoAttach",
                                            "Target.detachFromTarget",
                                            "Target.closeTarget",
                                            "Target.getTargetInfo",
                                            "Target.activateTarget"};

constexpr std::string_view kRules[] = {"Target.exposeDevToolsProtocol",
                                       "Target.sendMessageToTarget",
                                       "Tracing.start",
                                       "Extensions.loadUnpacked",
                                       "Page.navigate",
                                       "Target.getTargetInfo",
                                       "Fetch.enable",
                                       "Network.loadNetworkResource",
                                       "Page.getResourceContent",
                                       "Page.searchInResource",
                                       "Page.captureSnapshot",
                                       "IO.read",
                                       "Network.replayXHR",
                                       "Network.clearBrowserCookies",
                                       "Storage.clearCookies",
                                       "Browser.resetPermissions",
                                       "Browser.setPermission",
                                       "Browser.grantPermissions",
                                       "Network.setCookie",
                                       "Network.deleteCookies",
                                       "Page.deleteCookie",
                                       "Network.setCookies",
                                       "Storage.setCookies",
                                       "Network.getCookies",
                                       "Page.getCookies"};

constexpr std::string_view kDestinations[] = {"Page.navigate",
                                              "Target.createTarget",
                                              "Fetch.continueRequest",
                                              "Network.continueInterceptedRequest",
                                              "Network.loadNetworkResource",
                                              "PWA.install",
                                              "PWA.launch"};

constexpr std::string_view kLocalFiles[] = {
    "DOM.setFileInputFiles",  "Page.handleFileChooser",      "Page.setInterceptFileChooserDialog",
    "PWA.launchFilesInApp",   "Browser.setDownloadBehavior", "Page.setDownloadBehavior",
    "Input.dispatchDragEvent"};

constexpr BodyMethod kBodies[] = {
    {"Network.getResponseBody", "requestId", 2, false},
    {"Network.searchInResponseBody", "requestId", 2, false},
    {"Network.streamResourceContent", "requestId", 2, false},
    {"Audits.getEncodedResponse", "requestId", 2, false},
    {"Network.getRequestPostData", "requestId", 1, false},
    {"Network.getResponseBodyForInterception", "interceptionId", 2, false},
    {"Network.takeResponseBodyForInterceptionAsStream", "interceptionId", 2, true},
    {"Fetch.getResponseBody", "requestId", 2, false},
    {"Fetch.takeResponseBodyAsStream", "requestId", 2, true},
};

constexpr std::string_view kKinds[] = {"Target.getTargets",
                                       "Target.getTargetInfo",
                                       "Page.getCookies",
                                       "Network.getCookies",
                                       "Storage.getCookies",
                                       "Network.getAllCookies",
                                       "Target.attachToBrowserTarget",
                                       "Target.createBrowserContext",
                                       "Target.createTarget",
                                       "Target.attachToTarget",
                                       "IO.resolveBlob",
                                       "Page.printToPDF",
                                       "Page.captureScreenshot",
                                       "LayerTree.replaySnapshot",
                                       "LayerTree.profileSnapshot",
                                       "LayerTree.snapshotCommandLog",
                                       "HeadlessExperimental.beginFrame"};

constexpr std::string_view kOthers[] = {"Runtime.runIfWaitingForDebugger",
                                        "Target.detachFromTarget",
                                        "Page.getNavigationHistory",
                                        "Page.startScreencast",
                                        "Page.stopScreencast",
                                        "HeapProfiler.enable",
                                        "HeapProfiler.disable",
                                        "HeapProfiler.collectGarbage",
                                        "HeapProfiler.getHeapObjectId",
                                        "Debugger.setBreakpointByUrl"};

}  // namespace

const std::span<const std::string_view> kSessionWideSettings(kSessionWide);
const std::span<const std::string_view> kLaterDocumentCommands(kLaterDocuments);
const std::span<const std::string_view> kFetchContinuations(kContinuations);
const std::span<const std::string_view> kNavigationCommands(kNavigation);
const std::span<const std::string_view> kRuleMethods(kRules);
const std::span<const std::string_view> kDestinationMethods(kDestinations);
const std::span<const std::string_view> kLocalFileCommands(kLocalFiles);
const std::span<const BodyMethod> kBodyMethods(kBodies);
const std::span<const std::string_view> kKindMethods(kKinds);
const std::span<const std::string_view> kOtherMethods(kOthers);

bool FetchContinuation(std::string_view m) { return InTable(kFetchContinuations, m); }

bool InTable(std::span<const std::string_view> table, std::string_view method) {
  return std::find(table.begin(), table.end(), method) != table.end();
}

std::vector<std::string_view> TableMethods() {
  std::vector<std::string_view> out;
  for (std::span<const std::string_view> t :
       {kSessionWideSettings, kLaterDocumentCommands, kFetchContinuations, kNavigationCommands, kRuleMethods,
        kDestinationMethods, kLocalFileCommands, kKindMethods, kOtherMethods}) {
    for (std::string_view m : t) {
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
  }
  for (const BodyMethod& b : kBodyMethods) {
    if (std::find(out.begin(), out.end(), b.method) == out.end()) out.push_back(b.method);
  }
  return out;
}

}  // namespace zelk::caps::cdp
