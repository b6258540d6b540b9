/** The Group Folder tab. */
export { GroupFolderTab as SharedTab } from './GroupFolderTab';
