// The bodies of the page's 34 commands, by the file that holds each.
#pragma once

#include "app/commands/dispatch.h"

namespace sorvat::app {

// simple_commands.cpp
Outcome stop_command(CommandCall &call);
Outcome quiet_command(CommandCall &call);
Outcome reveal_command(CommandCall &call);
Outcome credits_command(CommandCall &call);
Outcome text_of_command(CommandCall &call);
Outcome existing_command(CommandCall &call);
Outcome set_prefs_command(CommandCall &call);
Outcome npu_notice_command(CommandCall &call);
Outcome recent_list_command(CommandCall &call);
Outcome choose_model_command(CommandCall &call);
Outcome reveal_model_command(CommandCall &call);
Outcome initial_files_command(CommandCall &call);

// links.cpp
Outcome open_link_command(CommandCall &call);
Outcome window_menu_command(CommandCall &call);
// At least 8 bytes, "https://" exactly, no white space or control anywhere.
bool acceptable_web_address(std::string_view url);

// status.cpp
Outcome status_command(CommandCall &call);

// async_commands.cpp: the task bodies that only hand over to a job
Outcome transcribe_command(CommandCall &call);
Outcome reload_audio_command(CommandCall &call);
Outcome find_speakers_command(CommandCall &call);
Outcome install_cli_command(CommandCall &call);

// saving.cpp
Outcome save_text_command(CommandCall &call);
Outcome save_many_command(CommandCall &call);

// dialogs.cpp
// The media file extensions the application accepts, in the order `status`
// reports them and the file panel filters by.
std::span<const std::string_view> media_extensions();

Outcome pick_files_command(CommandCall &call);
Outcome pick_folder_command(CommandCall &call);

// model_file.cpp
Outcome use_model_file_command(CommandCall &call);
Outcome open_model_command(CommandCall &call);

// recent_commands.cpp
Outcome open_recent_command(CommandCall &call);
Outcome clear_recent_command(CommandCall &call);
Outcome set_speakers_command(CommandCall &call);
Outcome forget_recent_command(CommandCall &call);
// The recent list as the page takes it: a JSON array of items, newest first.
std::variant<std::string, Problem> recent_list_json(const fs::path &data_folder);

// download_commands.cpp
Outcome download_model_command(CommandCall &call);
Outcome pause_download_command(CommandCall &call);
Outcome cancel_download_command(CommandCall &call);
Outcome download_diarizer_command(CommandCall &call);

// delete_model.cpp
Outcome delete_model_command(CommandCall &call);

// A data folder lookup as a command needs it: the folder, or the
// "problem.unexpected" carrying the shell's text.
std::variant<fs::path, Problem> data_folder(AppHandle &app);

}  // namespace sorvat::app
