// What the download commands share with the other model commands: the
// application's side of the download workers and the cancelling step.
#pragma once

#include <memory>
#include <optional>

#include "app/core/handle.h"
#include "library/problem.h"
#include "store/app_services.h"
#include "store/download_state.h"

namespace sorvat::app {

// The workers' view of the application: "download" events go to the page,
// the data folder is the handle's. The handle must outlive the workers.
std::shared_ptr<store::AppServices> download_services(AppHandle &app);

// What a handle does before it goes: the running download is paused (what it
// fetched stays for the next start), then every task of the run time ends,
// the download workers among them, so none outlives the handle it reports to.
void end_tasks(AppHandle &app);

// Stops the record's download: a running one is flagged and its worker ends
// it; a stopped one has its partial files removed and reports "cancelled".
// Call with the download slot locked.
std::optional<Problem> cancel_download_step(AppHandle &app, store::DownloadShared &shared);

}  // namespace sorvat::app
