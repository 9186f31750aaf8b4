// The service worker's entry.
import { createWorker, listen } from './service.ts';

listen(createWorker());
