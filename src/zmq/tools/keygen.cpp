// quenor_zmq_keygen DIRECTORY NAME: writes a CURVE key pair for a bridge node, NAME.key (secret,
// mode 0600) and NAME.pub (for the other side).
#include <qn/zmq/keys.hpp>

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: quenor_zmq_keygen DIRECTORY NAME" << std::endl;
        return 2;
    }
    try {
        const qn::zmq::KeyFiles files = qn::zmq::writeKeyPair(argv[1], argv[2]);
        std::cout << "secret key pair: " << files.secretFile << " (keep it on this machine)\n"
                  << "public key: " << files.publicFile << " (give it to the other side)"
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quenor_zmq_keygen: " << e.what() << std::endl;
        return 1;
    }
}
