from vostrel._entry import main

main()
