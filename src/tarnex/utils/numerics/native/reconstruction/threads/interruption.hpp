// The question a long solve asks between its passes: should it stop here?
#pragma once

namespace deconv {

/// Asked between two passes, on the thread that started the solve; true ends the solve there.
class Interruption {
public:
    virtual bool requested() noexcept = 0;

protected:
    ~Interruption() = default;
};

}  // namespace deconv
