// About's mascot: drawing, loaded the first time About opens.
"use strict";
