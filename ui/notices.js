// The licence notices of what this build ships, loaded the first time the list opens.
"use strict";
