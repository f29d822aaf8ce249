#include "uEmuFaults.h"

namespace vaultrix::emu {

bool TFaults::Add(const TJson& d, std::string& error) {
    if (!d.is_object() || !d.contains("kind") || !d["kind"].is_string()) {
        error = "fault needs a kind";
        return false;
    }
    TFault f;
    f.Kind = d["kind"].get<std::string>();
    f.Status = d.value("status", 0);
    f.Reason = d.value("reason", "");
    f.Count = d.value("count", 1);
    f.Method = d.value("method", "");
    f.PathPrefix = d.value("path", "");
    f.AfterBytes = d.value("afterBytes", -1LL);
    f.RetryAfter = d.value("retryAfter", -1);
    if (f.Kind == "chunkStatus" || f.Kind == "status") {
        if (f.Status < 400 || f.Status > 599) {
            error = "status must be 400..599";
            return false;
        }
    } else if (f.Kind != "dropConnection" && f.Kind != "shortRange" && f.Kind != "dropAnswer") {
        error = "unknown fault kind: " + f.Kind;
        return false;
    }
    if (f.Count < 1) {
        error = "count must be at least 1";
        return false;
    }
    std::lock_guard lock(FMutex);
    FQueue.push_back(f);
    return true;
}

std::optional<TFault> TFaults::Take(const std::string& kind, const std::string& method,
                                    const std::string& path) {
    std::lock_guard lock(FMutex);
    for (auto it = FQueue.begin(); it != FQueue.end(); ++it) {
        const bool isChunk = it->Kind != "status" && it->Kind != "dropAnswer";
        if (kind.empty() ? !isChunk : it->Kind != kind)
            continue;
        if (!isChunk) {
            if (!it->Method.empty() && it->Method != method)
                continue;
            if (!it->PathPrefix.empty() && path.rfind(it->PathPrefix, 0) != 0)
                continue;
        }
        TFault f = *it;
        if (--it->Count <= 0)
            FQueue.erase(it);
        return f;
    }
    return std::nullopt;
}

std::optional<TFault> TFaults::TakeChunkFault() {
    return Take("", "", "");
}

std::optional<TFault> TFaults::TakeStatusFault(const std::string& method, const std::string& path) {
    return Take("status", method, path);
}

std::optional<TFault> TFaults::TakeDropAnswerFault(const std::string& method, const std::string& path) {
    return Take("dropAnswer", method, path);
}

TJson TFaults::List() const {
    std::lock_guard lock(FMutex);
    TJson list = TJson::array();
    for (const TFault& f : FQueue)
        list.push_back({{"kind", f.Kind},
                        {"status", f.Status},
                        {"reason", f.Reason},
                        {"count", f.Count},
                        {"method", f.Method},
                        {"path", f.PathPrefix},
                        {"afterBytes", f.AfterBytes},
                        {"retryAfter", f.RetryAfter}});
    return list;
}

void TFaults::Clear() {
    std::lock_guard lock(FMutex);
    FQueue.clear();
}

} // namespace vaultrix::emu
