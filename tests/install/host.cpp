// A small host built against an installed dklink: it links libdklink08, reads one picture from
// the simulated camera and checks that it is a JPEG of the announced length.
#include <cstdio>
#include <vector>

#include "dklink/dklink.h"

int main() {
    dkLLCommObject* camera = DKLL_GetObject();
    if (camera == nullptr) return 1;
    int status = 1;
    if (camera->openPort("sim:installed") == dkOK) {
        if (camera->connect(0, nullptr, 0) == dkOK) {
            std::uint32_t length = 0;
            if (camera->getFile("A:\\DCIM\\100TOVIK\\IMG_0001.JPG", &length) == dkOK &&
                length > 2) {
                std::vector<unsigned char> picture(length);
                if (camera->usbReadData(picture.data(), length) == dkOK && picture[0] == 0xFF &&
                    picture[1] == 0xD8) {
                    std::printf("read a JPEG of %u bytes\n", static_cast<unsigned>(length));
                    status = 0;
                }
            }
            camera->disconnect();
        }
        camera->closePort();
    }
    DKLL_DeleteObject(camera);
    return status;
}
