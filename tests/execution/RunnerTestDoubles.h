/*
 * Recording hooks: TRecordingHooks builds the runner's TPlanRunnerDeps and the service's
 * TServiceDeps as lambdas. Each lambda appends a tag to Calls, keeps its arguments and answers
 * from the public flags. A test sets the flags and the optional During callbacks before the run,
 * then reads Calls for the order of steps, and Reports, CloudTimes, Heartbeats and the counters
 * for what was passed. The lambdas capture this, so the hooks object must outlive any deps built
 * from it.
 */
#pragma once
// Recording stand-ins for the engine, the account database, the report mail and the update
// step, shared by the runner and service tests.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/uBackupPlanRunner.h"
#include "service/uBackupServiceMain.h"

namespace vaultrix::test {

// One SendPlanReport call as received. EndTime comes before StartTime, the same order in which the
// hook receives them.
struct TReportCall {
    std::string PlanID;
    bool Success = false;
    std::string Message;
    TDateTime EndTime = 0, StartTime = 0;
    std::string BackupFile;
};

struct TRecordingHooks {
    // Tags in call order, such as "engine:{P1}", "cloud", "report" and "heartbeat:<status>".
    std::vector<std::string> Calls;
    // Engine
    bool EngineResult = true;
    bool EngineThrows = false;
    std::string EngineFile = "/yedek/Stok_202601.bak";
    std::string EngineMessage = "Yedekleme tamamlandi.";
    // Called after the engine call is recorded and before progress is reported; it may change the
    // plan in place.
    std::function<void(TBackupPlan&)> DuringEngine;
    // Account database
    bool CloudResult = true;
    bool CloudThrows = false;
    std::vector<TDateTime> CloudTimes;
    bool HeartbeatResult = true;
    std::vector<std::pair<std::string, TDateTime>> Heartbeats;
    bool AccountResult = true;
    int AccountCalls = 0;
    // Mail and update
    bool ReportThrows = false;
    std::vector<TReportCall> Reports;
    int UpdateCalls = 0;
    bool UpdateThrows = false;
    std::function<void()> DuringCloud, DuringReport;

    // The runner's parts.
    TPlanRunnerDeps Make() {
        TPlanRunnerDeps h;
        h.BackupPlan = [this](TBackupPlan& plan, const TUploadProgressHandler& progress, std::string& file,
                              std::string& message) {
            Calls.push_back("engine:" + plan.ID);
            if (DuringEngine)
                DuringEngine(plan);
            // Reports a midpoint of 50 of 100 whenever a progress handler is given.
            if (progress)
                progress(50, 100);
            // The throw comes before file and message are set, so a throwing engine leaves both
            // untouched.
            if (EngineThrows)
                throw std::runtime_error("motor patladi");
            file = EngineFile;
            message = EngineMessage;
            return EngineResult;
        };
        h.WriteLastPlanRunTime = [this](TDateTime t, std::string& error) {
            Calls.push_back("cloud");
            // The time is recorded before DuringCloud and before any throw, so CloudTimes includes
            // failed attempts.
            CloudTimes.push_back(t);
            if (DuringCloud)
                DuringCloud();
            if (CloudThrows)
                throw std::runtime_error("baglanti koptu");
            // The error text is set only for a false result; a throw leaves it unset.
            if (!CloudResult)
                error = "sunucuya ulasilamadi";
            return CloudResult;
        };
        h.SendPlanReport = [this](const TBackupPlan& plan, bool success, const std::string& message,
                                  TDateTime end, TDateTime start, const std::string& file) {
            Calls.push_back("report");
            // The report is recorded before DuringReport and before any throw, so a mail that
            // fails still shows in Reports.
            Reports.push_back({plan.ID, success, message, end, start, file});
            if (DuringReport)
                DuringReport();
            if (ReportThrows)
                throw std::runtime_error("smtp yok");
        };
        return h;
    }

    // The service loop's own parts.
    TServiceDeps MakeService() {
        TServiceDeps h;
        // The third time argument is ignored, and only status and now are kept.
        h.WriteServiceHeartbeat = [this](const std::string& status, TDateTime now, TDateTime,
                                         std::string& error) {
            Calls.push_back("heartbeat:" + status);
            Heartbeats.push_back({status, now});
            if (!HeartbeatResult)
                error = "heartbeat yazilamadi";
            return HeartbeatResult;
        };
        h.RevalidateStoredAccount = [this](std::string& login, std::string& error) {
            Calls.push_back("account");
            ++AccountCalls;
            // The login is set to "demo" even when the check fails.
            login = "demo";
            if (!AccountResult)
                error = "hesap pasif";
            return AccountResult;
        };
        // The callback passed in is never invoked; the step only records the call and counts it.
        h.RunServiceUpdateStep = [this](const std::function<void()>&) {
            Calls.push_back("update");
            ++UpdateCalls;
            if (UpdateThrows)
                throw std::runtime_error("guncelleme bozuk");
        };
        h.CleanupOldProgramFiles = [this](const std::string&) { Calls.push_back("cleanup"); };
        return h;
    }
};

} // namespace vaultrix::test
