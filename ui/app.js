// sorvat's page: everything the window does, in one classic script that the
// page loads deferred. No framework and no modules: the sections below share
// one global scope and keep view state only; what lasts lives natively and
// arrives through commands and events.
"use strict";

// ==== head ====

// ==== end of head ====

// ==== formatting ====

// ==== end of formatting ====

// ==== views ====

// ==== end of views ====

// ==== model ====

// ==== end of model ====

// ==== manage ====

// ==== end of manage ====

// ==== setup ====

// ==== end of setup ====

// ==== ready ====

// ==== end of ready ====

// ==== files ====

// ==== end of files ====

// ==== work ====

// ==== end of work ====

// ==== batch ====

// ==== end of batch ====

// ==== transcript ====

// ==== end of transcript ====

// ==== waveform ====

// ==== end of waveform ====

// ==== playback ====

// ==== end of playback ====

// ==== find ====

// ==== end of find ====

// ==== speakers ====

// ==== end of speakers ====

// ==== copy and save ====

// ==== end of copy and save ====

// ==== menus ====

// ==== end of menus ====

// ==== toast ====

// ==== end of toast ====

// ==== about ====

// ==== end of about ====

// ==== drag and drop ====

// ==== end of drag and drop ====

// ==== keyboard ====

// ==== end of keyboard ====

// ==== start ====

// ==== end of start ====
