#include "app/commands/credits.h"

namespace sorvat::app {

// Four objects, each with its keys in alphabetical order.
const std::string_view CREDITS_JSON =
    R"([{"by":"NVIDIA","changes":"int8","license":"CC-BY-4.0","license_url":"https://creativecommons.org/licenses/by/4.0/","name":"parakeet-tdt-0.6b-v2","source":"https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2","task":"transcribe"},)"
    R"({"by":"Silero Team","license":"MIT","license_url":"https://github.com/snakers4/silero-vad/blob/master/LICENSE","name":"Silero VAD","notice":"Copyright (c) 2020-present Silero Team\n\nPermission is hereby granted, free of charge, to any person obtaining a copy of this software and associated documentation files (the \"Software\"), to deal in the Software without restriction, including without limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is furnished to do so, subject to the following conditions:\n\nThe above copyright notice and this permission notice shall be included in all copies or substantial portions of the Software.\n\nTHE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.","source":"https://github.com/snakers4/silero-vad","task":"vad"},)"
    R"({"by":"NVIDIA","changes":"int8","license":"CC-BY-4.0","license_url":"https://creativecommons.org/licenses/by/4.0/","name":"parakeet-tdt-0.6b-v3","source":"https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3","task":"transcribe"},)"
    R"({"by":"NVIDIA","changes":"int8","license":"OpenMDW-1.1","license_url":"https://openmdw.ai/license/","name":"nemotron-3-diarization","source":"https://huggingface.co/nvidia/nemotron-3-diarization","task":"diarize"}])";

}  // namespace sorvat::app
