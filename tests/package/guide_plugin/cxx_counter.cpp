// The frame counter again, with the C++ layer: the same work in a class.
#include "dvrcore_plugin.hpp"

class FrameCounter : public dvrcore::Plugin {
  public:
    FrameCounter() : Plugin(DVRCORE_IDENTITY(41, 0)) {}
    void Load(_LoadParmsOut& result) override {
        DvrcoreSubscribe(&result, EVENT_CLASS_0, DVRCORE_QUEUED_KEY(0x1000010)); // camera frames
        result.logLevelDefault = 25;
    }
    int Open() override {
        Log(25, "counting the camera's frames");
        return 0;
    }
    int Write(const _WriteParmsIn& frame, _WriteParmsOut&) override { // keep stays 0
        if (!(frame.eventType & EVENT_CLASS_0) || !(frame.flags & EVENT_FLAG_STREAM)) return 0;
        bytes_ += static_cast<unsigned>(frame.length);
        keys_ += frame.streamStart == 1;
        if (++frames_ % 100 == 0) Figures("counted");
        return 0;
    }
    int Close() override {
        Figures("closed");
        return 0;
    }

  private:
    void Figures(const char* what) const {
        Log(25, "%s: frames %llu bytes %llu key frames %llu", what, frames_, bytes_, keys_);
    }
    unsigned long long frames_ = 0, bytes_ = 0, keys_ = 0; // Write and Close: main thread only
};

DVRCORE_PLUGIN(FrameCounter)
