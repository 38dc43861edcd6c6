#pragma once

// The build's version: four dot-separated decimal numbers.
const char* DvrcoreVersion();
