# flagged.py NODEDIR N TEXT: lists the events of a node whose Flag0 is set,
# then gives event N the Text5 TEXT.
import sys

import eventfile


def main(node, n, text):
    # The node's event file must exist already: nothing is created.
    with eventfile.open(node, create=False) as events:
        for number, record in enumerate(events.records(), 1):
            if record.flag0:
                print("%3d  %s" % (number, record.text5))

        # Changed under the record's lock, so no other program's change
        # to the record between the read and the write is lost; an
        # exception here leaves the record as it was.
        stored = []

        def retitle(record):
            record.text5 = text  # cut to 5 characters
            stored.append(record.text5)

        if not events.update(n, retitle):
            sys.exit("flagged: %s has no event %d" % (events.path, n))
        print("event %d is now %s" % (n, stored[0]))


if __name__ == "__main__":
    try:
        main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
    except ValueError as error:  # TEXT has a character outside code page 437
        sys.exit("flagged: %s" % error)
    except eventfile.Error as error:
        print("flagged: %s" % error, file=sys.stderr)
        # A record that another program kept locked: worth trying again later.
        sys.exit(75 if error.number == eventfile.WRITE_PROTECTED else 1)
