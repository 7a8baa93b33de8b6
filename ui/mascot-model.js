// The mascot's voxel model, loaded before the mascot script.
"use strict";
